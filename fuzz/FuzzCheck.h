#ifndef __QK_FUZZCHECK_H__
#define __QK_FUZZCHECK_H__

// Property checks of the fuzz targets: a failed check prints what failed and
// aborts, which libFuzzer records as a crash and the replay test as a failure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, what)                                                          \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "property failed at %s:%d: %s\n  %s\n", __FILE__, __LINE__, \
                         #condition, std::string(what).c_str());                             \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

// The input as text; targets that take a null-free text cut it at the
// first NUL themselves.
inline std::string fuzzText(const uint8_t* data, size_t size)
{
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

#endif
