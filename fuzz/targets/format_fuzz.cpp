// Format engine: any format with any arguments into any buffer stores at
// most size bytes, always NUL-terminated, returns what it stored, and never
// writes more than its bounded widths allow; Value::toString of a format
// stays small.
#include "Base/StringExFormat.h"
#include "Base/Value.h"
#include "FuzzCheck.h"

#include <cstring>
#include <memory>

using namespace Public::Base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two bytes pick the buffer size and the arguments; the rest, cut at its
    // first NUL, is the format.
    if (size < 2) return 0;
    const uint64_t room = data[0] % 8 == 0 ? data[0] % 4 : data[0] * 13;
    const uint8_t pick = data[1];
    std::string fmt = fuzzText(data + 2, size - 2);
    fmt.resize(::strnlen(fmt.c_str(), fmt.size()));

    static int target = 5;
    const std::vector<Value> pool = {Value(-1), Value("text"), Value(1.5e300), Value(static_cast<const void*>(&target)),
                                     Value(static_cast<long long>(-5000000000LL)), Value(), Value('q'),
                                     Value("0x10", Value::Type_Pointer)};
    std::vector<Value> args;
    for (int i = 0; i < pick % 6; ++i) args.push_back(pool[(pick + i * 3) % pool.size()]);

    std::unique_ptr<char[]> buf(room > 0 ? new char[room] : nullptr);
    const int n = portable_vsnprintf1(buf.get(), room, fmt.c_str(), args);
    FUZZ_CHECK(n >= 0 && static_cast<uint64_t>(n) <= room, "returned count out of range");
    if (room > 0) {
        const size_t length = ::strnlen(buf.get(), room);
        FUZZ_CHECK(length < room, "not NUL-terminated");
        FUZZ_CHECK(length == static_cast<size_t>(n) || (static_cast<uint64_t>(n) == room && length == room - 1),
                   "returned count is not the text length");
    }
    FUZZ_CHECK(target == 5, "written through an argument");

    // One argument, a buffer grown to fit: bounded by the format's length.
    const std::string text = pool[pick % pool.size()].toString(fmt);
    FUZZ_CHECK(text.size() <= (fmt.size() + 1) * (4096 + 400), "formatted text too large");
    return 0;
}
