#ifndef __QKBASE_COREDUMPSEAM_H__
#define __QKBASE_COREDUMPSEAM_H__

// Private: the clock and process id that dump file names are made from,
// replaceable so tests can check a name exactly. nullptr restores the real
// source.

#include "Base/Defs.h"
#include "Base/Time.h"

namespace Public {
namespace Base {
namespace CoreDumpSeam {

typedef Time (*CurrentTimeSource)();
typedef int (*ProcessIdSource)();

BASE_API void setCurrentTimeSource(CurrentTimeSource source);
BASE_API void setProcessIdSource(ProcessIdSource source);

}  // namespace CoreDumpSeam
}  // namespace Base
}  // namespace Public

#endif
