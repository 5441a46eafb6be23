/*
 * Holds one piece of data of a chosen kind beside a type tag, and converts it to other kinds on
 * request. The constructors set the tag and store the content in one fixed C++ type per tag; the
 * number, bool and text conversions switch on the tag to pick the type they read back, so both
 * sides must change together. Text becomes a number through the parse helpers, and a failed parse
 * yields 0 or false. Numbers become text through toString, which the comparison operators also
 * use, so values are ordered as text and not by size.
 */
#include "Base/Value.h"
#include "Base/StringEx.h"
#include "Base/StringExFormat.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Public {
namespace Base {

variantobj::~variantobj() {}

Variant::Variant() {}

Variant::Variant(const Variant& other) : content(other.content) {}

Variant::~Variant() {}

Variant& Variant::operator=(const Variant& other)
{
    content = other.content;
    return *this;
}

void Variant::reset()
{
    content.reset();
}

// Tells whether content is present, whatever its type. This is separate from the tag of a Value,
// which can name a type while nothing is held, as after text that did not parse.
bool Variant::holds() const
{
    return content != nullptr;
}

// One instance for each type that Value stores. Type_Uint32 content is kept as unsigned long,
// which is why unsigned int has none.
template class variantValObj<char>;
template class variantValObj<int>;
template class variantValObj<unsigned long>;
template class variantValObj<long long>;
template class variantValObj<unsigned long long>;
template class variantValObj<double>;
template class variantValObj<bool>;
template class variantValObj<std::string>;
template class variantValObj<void const*>;

namespace {

// The strto* family in base 10 on the text up to its first NUL. A parse
// fails when no digit is read or the number is out of range. The caller's
// errno is left as it was.
class ErrnoKeeper {
public:
    // The strto* functions set errno on an error but do not clear it on success, so an ERANGE left
    // from earlier would make a good parse fail.
    ErrnoKeeper() : saved(errno) { errno = 0; }
    ~ErrnoKeeper() { errno = saved; }

private:
    int saved;
};

// Skips leading white space and ignores what follows the digits: "12abc" gives 12. out is written
// only on success, so callers keep their preset value after a failure.
bool parseInt64(const std::string& text, long long& out)
{
    ErrnoKeeper keeper;
    const char* start = text.c_str();
    char* end = nullptr;
    long long val = ::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return false;
    out = val;
    return true;
}

bool parseInt32(const std::string& text, int& out)
{
    long long val = 0;
    // Parsing in 64 bits first makes the int limits testable: "2147483648" parses as a long long
    // and is refused here instead of wrapping.
    if (!parseInt64(text, val) || val < INT_MIN || val > INT_MAX) return false;
    out = static_cast<int>(val);
    return true;
}

// Accepts a leading minus and negates modulo 2^64, as strtoull does.
bool parseUint64(const std::string& text, unsigned long long& out)
{
    ErrnoKeeper keeper;
    const char* start = text.c_str();
    char* end = nullptr;
    // "-1" gives 18446744073709551615; "18446744073709551616" is out of range and fails.
    unsigned long long val = ::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) return false;
    out = val;
    return true;
}

// Parses straight to float, so the range test is that of float: "1e39" fails here although
// parseDouble accepts it.
bool parseFloat(const std::string& text, float& out)
{
    ErrnoKeeper keeper;
    const char* start = text.c_str();
    char* end = nullptr;
    float val = ::strtof(start, &end);
    if (end == start || errno == ERANGE) return false;
    out = val;
    return true;
}

bool parseDouble(const std::string& text, double& out)
{
    ErrnoKeeper keeper;
    const char* start = text.c_str();
    char* end = nullptr;
    double val = ::strtod(start, &end);
    if (end == start || errno == ERANGE) return false;
    out = val;
    return true;
}

int64_t addressBits(const void* ptr)
{
    // The step through uintptr_t extends a narrower address with zeros, not with its top bit.
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(ptr));
}

// Doubles outside the target range, and NaN, give the lowest value of the
// signed type (what the x86 truncating conversion yields).
int doubleToInt32(double d)
{
    // The bounds lie one outside the int range and are exclusive because the cast cuts toward
    // zero: 2147483647.9 still gives 2147483647 and -2147483648.9 gives -2147483648. NaN fails
    // both tests.
    if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int>(d);
    return INT_MIN;
}

long long doubleToInt64(double d)
{
    // Here the lower bound is inclusive: -2^63 is an exact double and the next one below is
    // already out of range. The upper bound is exclusive because LLONG_MAX itself has no exact
    // double.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<long long>(d);
    return LLONG_MIN;
}

// Negative input wraps through the signed conversion: -1.0 gives 18446744073709551615. Values
// below -2^63 end as LLONG_MIN and so give 2^63, the same as NaN; 2^64 and above give 0.
unsigned long long doubleToUint64(double d)
{
    const double two63 = 9223372036854775808.0;
    const double two64 = 18446744073709551616.0;
    if (std::isnan(d)) return 1ULL << 63;
    if (d >= two64) return 0;
    if (d >= two63) return static_cast<unsigned long long>(d);
    return static_cast<unsigned long long>(doubleToInt64(d));
}

// printf of one native argument, sized to what the C library reports. The
// text ends at the first NUL (a %c of character 0 gives empty text).
std::string formatNative(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string formatNative(const char* fmt, ...)
{
    char small[64];
    va_list ap;
    va_start(ap, fmt);
    int len = ::vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (len < 0) return std::string();
    // vsnprintf reports the length without the NUL, so 63 characters still fit the small buffer,
    // while 64 need the second pass.
    if (static_cast<size_t>(len) < sizeof(small)) return std::string(small);

    std::vector<char> large(static_cast<size_t>(len) + 1);
    // The first pass used up the argument list, so it has to be started again before the second
    // one.
    va_start(ap, fmt);
    len = ::vsnprintf(large.data(), large.size(), fmt, ap);
    va_end(ap);
    if (len < 0) return std::string();
    return std::string(large.data());
}

// An integer as "%d", "%u", "%lld" or "%llu" write it, without printf.
template <typename Integer>
std::string decimal(Integer number)
{
    // The longest results, "-9223372036854775808" and "18446744073709551615", have 20 characters.
    // to_chars writes no NUL, so the returned end pointer gives the length.
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), number);
    return std::string(digits, end.ptr);
}

// A caller's format goes through the Value printf engine, which fits every
// conversion to the argument it really passes; the buffer grows until the
// text is no longer cut.
std::string formatWithEngine(const std::string& fmt, const Value& val)
{
    const std::vector<Value> args(1, val);
    const uint64_t maxSize = uint64_t(1) << 31;
    std::vector<char> buf(64);
    for (;;) {
        int n = portable_vsnprintf1(buf.data(), buf.size(), fmt.c_str(), args);
        if (n < 0) return std::string();
        // Accepts the text only with a byte to spare beyond the NUL: with 64 bytes, a length of 62
        // is taken and 63 leads to another round. A buffer of 2^31 bytes or more ends the loop
        // whatever the length, which bounds the growth.
        if (static_cast<uint64_t>(n) + 2 <= buf.size() || buf.size() >= maxSize) {
            return std::string(buf.data());
        }
        // Sizes run 64, 256, 1024 and so on. The old text is dropped, since the next round formats
        // from the start.
        buf.assign(buf.size() * 4, '\0');
    }
}

}  // namespace

Value::Value() : type_(Type_Empty) {}

Value::Value(char val) : type_(Type_Char)
{
    value_.hold<char>(val);
}

Value::Value(int val) : type_(Type_Int)
{
    value_.hold<int>(val);
}

Value::Value(unsigned int val) : type_(Type_Uint32)
{
    // Widened to unsigned long, so code reading Type_Uint32 content must ask for that type and not
    // for unsigned int.
    value_.hold<unsigned long>(val);
}

// Stored as long long, so Type_Int64 has a single content type whatever the width of long.
Value::Value(long val) : type_(Type_Int64)
{
    value_.hold<long long>(val);
}

Value::Value(unsigned long val) : type_(Type_Uint64)
{
    value_.hold<unsigned long long>(val);
}

Value::Value(long long val) : type_(Type_Int64)
{
    value_.hold<long long>(val);
}

Value::Value(unsigned long long val) : type_(Type_Uint64)
{
    value_.hold<unsigned long long>(val);
}

Value::Value(double val) : type_(Type_Double)
{
    value_.hold<double>(val);
}

Value::Value(bool val) : type_(Type_Bool)
{
    value_.hold<bool>(val);
}

// Null and "" both give a Value of Type_Empty, not an empty string, so empty() is true for them.
// The null test must come first, as the second test reads the first character.
Value::Value(const char* val) : type_(Type_Empty)
{
    if (val == nullptr || val[0] == '\0') return;
    type_ = Type_String;
    value_.hold<std::string>(std::string(val));
}

Value::Value(const std::string& val) : type_(Type_Empty)
{
    if (val.empty()) return;
    type_ = Type_String;
    value_.hold<std::string>(val);
}

Value::Value(std::string&& val) : type_(Type_Empty)
{
    if (val.empty()) return;
    type_ = Type_String;
    // Passes the string on as an rvalue so that its buffer can be taken over; the caller should
    // not count on its text afterwards.
    value_.holdMoved(std::move(val));
}

Value::Value(const SharedBuffer& val) : type_(Type_Empty)
{
    if (val.size() == 0) return;
    std::string text = val.toStdString();
    // Tested again after the conversion, so a buffer that has a size but yields no text also stays
    // Type_Empty.
    if (text.empty()) return;
    type_ = Type_String;
    value_.hold<std::string>(text);
}

// A null pointer given here still becomes Type_Pointer, so empty() is false, unlike for a null
// const char*.
Value::Value(const void* val) : type_(Type_Empty)
{
    _alloc_(val);
}

// Reads text as the requested type. The tag is set first and stays even if the text is empty or
// does not parse; the Value then has that type but holds nothing.
Value::Value(const std::string& text, Type type) : type_(type)
{
    const int number = static_cast<int>(type);
    // Relies on the order of the enum: the types that can be read from text lie above Type_Empty
    // and up to Type_Pointer.
    if (text.empty() || number <= Type_Empty || number > Type_Pointer) return;

    try {
        switch (number) {
            case Type_String:
                value_.hold<std::string>(text);
                break;
            case Type_Char:
                // Takes the first character as it is, not a character code: "65" gives '6'.
                value_.hold<char>(text[0]);
                break;
            case Type_Int: {
                int val = 0;
                if (parseInt32(text, val)) value_.hold<int>(val);
                break;
            }
            case Type_Uint32: {
                unsigned long long val = 0;
                if (parseUint64(text, val)) value_.hold<unsigned long>(val);
                break;
            }
            case Type_Double: {
                double val = 0.0;
                if (parseDouble(text, val)) value_.hold<double>(val);
                break;
            }
            case Type_Bool: {
                long long val = 0;
                // The word is matched without regard to case; other text counts as a number, so
                // "2" gives true and "0" gives false.
                if (StringEx::iequals(text, std::string("true"))) {
                    value_.hold<bool>(true);
                } else if (parseInt64(text, val)) {
                    value_.hold<bool>(val != 0);
                }
                break;
            }
            case Type_Int64: {
                long long val = 0;
                if (parseInt64(text, val)) value_.hold<long long>(val);
                break;
            }
            case Type_Uint64: {
                unsigned long long val = 0;
                if (parseUint64(text, val)) value_.hold<unsigned long long>(val);
                break;
            }
            case Type_Pointer: {
                void* ptr = nullptr;
                // scanf's %p accepts the form that printf's %p writes, so pointer text made by
                // toString can be read back.
                if (::sscanf(text.c_str(), "%p", &ptr) == 1) _alloc_(ptr);
                break;
            }
        }
    } catch (...) {
        // An exception while storing does not leave the constructor; the tag stays, with nothing
        // held.
        value_.reset();
    }
}

Value::Value(const Value& other) : value_(other.value_), type_(other.type_) {}

Value::~Value() {}

Value& Value::operator=(const Value& other)
{
    if (this != &other) {
        value_ = other.value_;
        type_ = other.type_;
    }
    return *this;
}

void Value::_alloc_(const void* ptr)
{
    // Keeps the address itself, not a copy of what it points to.
    type_ = Type_Pointer;
    value_.hold<const void*>(ptr);
}

Value::Type Value::type() const
{
    return type_;
}

bool Value::empty() const
{
    // Looks at the tag alone: a Value built as Type_Int from unreadable text is not empty.
    return type_ == Type_Empty;
}

// Asks for a pointer without looking at the tag, unlike the conversions below.
const void* Value::toPointer() const
{
    return value_.get<const void*>();
}

// Tests the text form, so 5 and "007" pass, while -5 fails on its sign and the double 1.0 on the
// point in "1.000000".
bool Value::allNumber() const
{
    const std::string text = toString();
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The string argument is ignored. Text outside the int range gives 0, while wider integers keep
// their low 32 bits: "4294967297" gives 0, but the Int64 4294967297 gives 1.
int Value::toInt(const std::string&) const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            int val = 0;
            return parseInt32(value_.get<std::string>(), val) ? val : 0;
        }
        case Type_Char: return value_.get<char>();
        case Type_Int: return value_.get<int>();
        case Type_Uint32: return static_cast<int>(static_cast<uint32_t>(value_.get<unsigned long>()));
        case Type_Double: return doubleToInt32(value_.get<double>());
        case Type_Bool: return value_.get<bool>() ? 1 : 0;
        case Type_Int64: return static_cast<int>(static_cast<uint32_t>(value_.get<long long>()));
        case Type_Uint64: return static_cast<int>(static_cast<uint32_t>(value_.get<unsigned long long>()));
        case Type_Pointer: return static_cast<int>(static_cast<uint32_t>(addressBits(value_.get<const void*>())));
        default: return 0;
    }
}

// Also serves the unsigned and floating conversions below as their fallback, so a new signed kind
// handled here reaches them too.
long long Value::toInt64(const std::string&) const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            long long val = 0;
            return parseInt64(value_.get<std::string>(), val) ? val : 0;
        }
        case Type_Char: return value_.get<char>();
        case Type_Int: return value_.get<int>();
        case Type_Uint32: return static_cast<long long>(value_.get<unsigned long>());
        case Type_Double: return doubleToInt64(value_.get<double>());
        case Type_Bool: return value_.get<bool>() ? 1 : 0;
        case Type_Int64: return value_.get<long long>();
        // Values above LLONG_MAX turn negative: 18446744073709551615 gives -1.
        case Type_Uint64: return static_cast<long long>(value_.get<unsigned long long>());
        case Type_Pointer: return addressBits(value_.get<const void*>());
        default: return 0;
    }
}

unsigned int Value::toUint32(const std::string&) const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            unsigned long long val = 0;
            // Keeps the low 32 bits: "4294967297" gives 1 and "-1" gives 4294967295.
            return parseUint64(value_.get<std::string>(), val) ? static_cast<unsigned int>(val) : 0;
        }
        // Going through the signed 64-bit conversion lets negatives wrap: -1.0 gives 4294967295.
        case Type_Double: return static_cast<unsigned int>(doubleToInt64(value_.get<double>()));
        default: return static_cast<unsigned int>(toUint64());
    }
}

unsigned long long Value::toUint64(const std::string&) const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            unsigned long long val = 0;
            return parseUint64(value_.get<std::string>(), val) ? val : 0;
        }
        case Type_Uint32: return value_.get<unsigned long>();
        case Type_Double: return doubleToUint64(value_.get<double>());
        case Type_Uint64: return value_.get<unsigned long long>();
        // Signed kinds are sign-extended before the cast, so the int -1 gives
        // 18446744073709551615. An empty Value gives 0.
        default: return static_cast<unsigned long long>(toInt64());
    }
}

float Value::toFloat(const std::string&) const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            float val = 0.0f;
            return parseFloat(value_.get<std::string>(), val) ? val : 0.0f;
        }
        case Type_Uint32: return static_cast<float>(value_.get<unsigned long>());
        case Type_Double: return static_cast<float>(value_.get<double>());
        // Read as unsigned here, because the toInt64 fallback would make values from 2^63 on
        // negative.
        case Type_Uint64: return static_cast<float>(value_.get<unsigned long long>());
        default: return static_cast<float>(toInt64());
    }
}

double Value::toDouble() const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            double val = 0.0;
            return parseDouble(value_.get<std::string>(), val) ? val : 0.0;
        }
        case Type_Uint32: return static_cast<double>(value_.get<unsigned long>());
        case Type_Double: return value_.get<double>();
        case Type_Uint64: return static_cast<double>(value_.get<unsigned long long>());
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        default: return static_cast<double>(toInt64());
    }
}

bool Value::toBool() const
{
    switch (static_cast<int>(type_)) {
        case Type_String: {
            const std::string text = value_.get<std::string>();
            if (StringEx::iequals(text, std::string("true"))) return true;
            if (StringEx::iequals(text, std::string("false"))) return false;
            long long val = 0;
            // Only the leading integer counts: "2" is true, but "0.5" is false because the parse
            // stops at the point; "abc" is false as well.
            return parseInt64(text, val) && val != 0;
        }
        // Tests the character code, so the character '0' is true, while the text "0" is false.
        case Type_Char: return value_.get<char>() != 0;
        case Type_Int: return value_.get<int>() != 0;
        case Type_Uint32: return value_.get<unsigned long>() != 0;
        case Type_Double: return value_.get<double>() != 0.0;
        case Type_Bool: return value_.get<bool>();
        case Type_Int64: return value_.get<long long>() != 0;
        case Type_Uint64: return value_.get<unsigned long long>() != 0;
        case Type_Pointer: return value_.get<const void*>() != nullptr;
        default: return false;
    }
}

// The format applies to characters, numbers and pointers; text and bool ignore it, and an empty
// Value gives empty text. An exception on the way also yields empty text.
std::string Value::toString(const std::string& fmt) const
{
    try {
        switch (static_cast<int>(type_)) {
            case Type_String: return value_.get<std::string>();
            case Type_Bool: return value_.get<bool>() ? "true" : "false";
            case Type_Char:
            case Type_Int:
            case Type_Uint32:
            case Type_Double:
            case Type_Int64:
            case Type_Uint64:
            case Type_Pointer: break;
            default: return std::string();
        }
        // From here on the first switch has let through only kinds that can be formatted; without
        // a format, each gets its default form below.
        if (!fmt.empty()) return formatWithEngine(fmt, *this);

        switch (static_cast<int>(type_)) {
            case Type_Char: {
                // As "%c" gives it: the text ends at a NUL.
                const char c = value_.get<char>();
                return c == '\0' ? std::string() : std::string(1, c);
            }
            case Type_Int: return decimal(value_.get<int>());
            // Cut to 32 bits so that the text matches what toUint32 returns.
            case Type_Uint32: return decimal(static_cast<unsigned int>(value_.get<unsigned long>()));
            // Writes six decimals: 1.5 gives "1.500000", and 0.0000001 gives "0.000000".
            // Comparisons see this rounded text.
            case Type_Double: return formatNative("%lf", value_.get<double>());
            case Type_Int64: return decimal(value_.get<long long>());
            case Type_Uint64: return decimal(value_.get<unsigned long long>());
            default: return formatNative("%p", value_.get<const void*>());
        }
    } catch (...) {
        return std::string();
    }
}

// The buffer gets the text form, not the bytes of the number: the int 258 gives the three
// characters "258".
SharedBuffer Value::toBuffer(const std::string& fmt) const
{
    return SharedBuffer(toString(fmt));
}

Value::operator int() const
{
    return toInt();
}

Value::operator long() const
{
    return toInt64();
}

Value::operator unsigned int() const
{
    return toUint32();
}

Value::operator unsigned long() const
{
    return toUint64();
}

Value::operator float() const
{
    return toFloat();
}

Value::operator double() const
{
    return toDouble();
}

// Gives the truth of the content, not whether there is any: a Value of "abc" is false here
// although empty() is false too.
Value::operator bool() const
{
    return toBool();
}

Value::operator std::string() const
{
    return toString();
}

Value::operator SharedBuffer() const
{
    return toBuffer();
}

// Compares the text forms, whatever the types: the int 10 sorts before 9, the int 1 equals the
// text "1" but not the double 1.0 ("1.000000"), and an empty Value equals one holding the
// character 0.
int Value::compare(const Value& other) const
{
    // std::string compares bytes as unsigned values, then by length.
    return toString().compare(other.toString());
}

bool Value::operator==(const Value& other) const
{
    return compare(other) == 0;
}

bool Value::operator!=(const Value& other) const
{
    return compare(other) != 0;
}

// This and the other operators all rest on compare, so they agree with each other; containers
// sorted with it are in text order.
bool Value::operator<(const Value& other) const
{
    return compare(other) < 0;
}

bool Value::operator<=(const Value& other) const
{
    return compare(other) <= 0;
}

bool Value::operator>(const Value& other) const
{
    return compare(other) > 0;
}

bool Value::operator>=(const Value& other) const
{
    return compare(other) >= 0;
}

}  // namespace Base
}  // namespace Public
