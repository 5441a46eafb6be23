#pragma once
// A fresh temporary working folder, for code that keeps its files relative
// to the working folder (the plug-ins).

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

namespace TestSupport {

// Enters a fresh TempDir; goes back to the previous folder and removes the
// TempDir when it ends.
class ScopedWorkDir {
public:
    ScopedWorkDir()
    {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof(buffer))) previous_ = buffer;
        if (::chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_.path();
    }
    ~ScopedWorkDir()
    {
        if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot leave " << dir_.path();
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
};

}  // namespace TestSupport
