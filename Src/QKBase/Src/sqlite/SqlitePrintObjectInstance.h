#ifndef __QKBASE_SQLITEPRINTOBJECTINSTANCE_H__
#define __QKBASE_SQLITEPRINTOBJECTINSTANCE_H__

// Private: the statistics reporter shared by all live connections. Once a
// second it looks whether ten minutes have passed since its previous reports
// and then logs the busiest and slowest call sites, the statement caches'
// counters and the memory SQLite holds.

#include "Base/Defs.h"
#include "Base/Timer.h"

#include <memory>

namespace Public {
namespace Base {

class SqlitePrintObjectInstance {
public:
    SqlitePrintObjectInstance();
    // Stops the timer and waits for a running step.
    ~SqlitePrintObjectInstance();

    void onPoolTimerProc(unsigned long);

    // A connection being made takes part in the reporter (made for the first
    // one); the last one to leave stops it.
    static void join();
    static void leave();

private:
    std::shared_ptr<Timer> timer;
};

}  // namespace Base
}  // namespace Public

#endif
