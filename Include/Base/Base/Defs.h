#ifndef __QKBASE_DEFS_H__
#define __QKBASE_DEFS_H__

#include <cstddef>
#include <cstdint>

// Public classes and functions of libQKBase are exported; everything else
// stays hidden (the library is built with -fvisibility=hidden).
#define BASE_API __attribute__((visibility("default")))

#define BASE_HIDDEN __attribute__((visibility("hidden")))

#endif
