#pragma once
// A working folder for plug-in objects made in the test process (// ctest-link:
// taliverde_storage_core): the settings file written where the plug-in
// reads it, and no /mnt/ssd_N disk seen, so that the cache folder is the
// working folder's own.

#include "PluginPaths.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include "Base/File.h"

#include <memory>
#include <string>

namespace TestSupport {

// Enters a fresh working folder with settings as the plug-in's settings
// file; the caller sets the mount root back (PluginPathsTest::setMountRoot
// of "") before it lets the folder go.
inline std::unique_ptr<ScopedWorkDir> enterPluginWorkDir(const std::string& settings)
{
    std::unique_ptr<ScopedWorkDir> work(new ScopedWorkDir);
    PluginPathsTest::setMountRoot(work->path() + "/no-mnt");
    Public::Base::File::makeDirectory("qkplugin_config");
    writeFile("qkplugin_config/storage_config.json", settings);
    return work;
}

}  // namespace TestSupport
