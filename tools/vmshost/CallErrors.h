#ifndef __VMSHOST_CALLERRORS_H__
#define __VMSHOST_CALLERRORS_H__

// The error lines the plug-ins log during one call. A failed createStorage
// answers one code for every cause (wrong secret, refused port, untrusted
// CA, missing bucket); the cause is only in the plug-in's log, so the host
// collects the log's error entries from construction to finish() and shows
// them with the failure.

#include "StorageUrl.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vmshost {

class CallErrors {
public:
    CallErrors();
    ~CallErrors();
    CallErrors(const CallErrors&) = delete;
    CallErrors& operator=(const CallErrors&) = delete;

    // The error and fatal messages logged since construction. The log is
    // written on its own thread: waits (at most a few seconds) until the
    // entries made before this call have reached it.
    std::vector<std::string> finish();

private:
    // Shared with the log's hook, which may still run once after removal.
    struct State;
    std::shared_ptr<State> state_;
    bool finished_ = false;
};

// Prints the causes, one a line after prefix, without the URL's secret; or
// says that the plug-in logged none.
void printCauses(std::FILE* out, const std::string& prefix, const std::vector<std::string>& causes,
                 const StorageUrl& url);

}  // namespace vmshost

#endif
