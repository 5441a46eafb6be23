#include "Base/StringExFormat.h"
#include "Base/StringEx.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace Public {
namespace Base {

namespace {

bool isConversionLetter(char c)
{
    switch (c) {
        case 'X': case 'o': case 'x': case 'u': case 'c': case 'd':
        case 'e': case 'f': case 'g': case 'p': case 's':
            return true;
        default:
            return false;
    }
}

// One conversion spec as read from the format: "%[flags][width][.prec]
// [h|hh|l|ll]letter". Bytes that do not fit that shape (asterisks, '$',
// other length letters such as L, j, z, q, letters like n, or a second
// directive) are dropped when the spec is rebuilt, so printf is never asked
// to fetch an argument we do not pass, to read a type we did not convert to,
// or to write through an argument.
struct ConversionSpec {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool hash = false;
    bool zero = false;
    bool hasWidth = false;
    long long width = 0;
    bool hasPrecision = false;
    long long precision = 0;
    int shortCount = 0;
    int longCount = 0;
    // A width or precision printf cannot represent (beyond INT_MAX).
    bool overflow = false;
    char letter = 0;
};

void addDigit(long long& number, char digit, bool& overflow)
{
    number = number * 10 + (digit - '0');
    if (number > INT_MAX) {
        overflow = true;
        number = INT_MAX;
    }
}

// body/len: the bytes between the '%' and the conversion letter.
ConversionSpec readSpec(const char* body, size_t len, char letter)
{
    enum State { Flags, Width, Precision, Length };
    ConversionSpec spec;
    spec.letter = letter;
    State state = Flags;
    for (size_t i = 0; i < len; ++i) {
        const char c = body[i];
        if (c == 'h' || c == 'l') {
            (c == 'h' ? spec.shortCount : spec.longCount)++;
            state = Length;
            continue;
        }
        switch (state) {
            case Flags:
                switch (c) {
                    case '-': spec.minus = true; continue;
                    case '+': spec.plus = true; continue;
                    case ' ': spec.space = true; continue;
                    case '#': spec.hash = true; continue;
                    case '0': spec.zero = true; continue;
                    default: break;
                }
                if (c >= '1' && c <= '9') {
                    state = Width;
                    spec.hasWidth = true;
                    addDigit(spec.width, c, spec.overflow);
                } else if (c == '.') {
                    state = Precision;
                    spec.hasPrecision = true;
                }
                break;
            case Width:
                if (c >= '0' && c <= '9') {
                    addDigit(spec.width, c, spec.overflow);
                } else if (c == '.') {
                    state = Precision;
                    spec.hasPrecision = true;
                }
                break;
            case Precision:
                if (c >= '0' && c <= '9') addDigit(spec.precision, c, spec.overflow);
                break;
            case Length:
                break;
        }
    }
    return spec;
}

char* appendNumber(char* out, long long number)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Writes the rebuilt spec with the given length modifier into out (at least
// 48 bytes: five flags, two numbers up to INT_MAX, "ll" and the letter).
void buildSpec(const ConversionSpec& spec, const char* length, char* out)
{
    *out++ = '%';
    if (spec.minus) *out++ = '-';
    if (spec.plus) *out++ = '+';
    if (spec.space) *out++ = ' ';
    if (spec.hash) *out++ = '#';
    if (spec.zero) *out++ = '0';
    if (spec.hasWidth) out = appendNumber(out, spec.width);
    if (spec.hasPrecision) {
        *out++ = '.';
        out = appendNumber(out, spec.precision);
    }
    while (*length != '\0') *out++ = *length++;
    *out++ = spec.letter;
    *out = '\0';
}

const char* integerLength(const ConversionSpec& spec)
{
    if (spec.longCount > 0) return "ll";
    if (spec.shortCount >= 2) return "hh";
    if (spec.shortCount == 1) return "h";
    return "";
}

// Formats one argument with one rebuilt spec into dst (room bytes, room >= 1)
// and returns the length of what was stored before the NUL.
size_t formatConversion(char* dst, uint64_t room, const ConversionSpec& spec, const Value& arg)
{
    dst[0] = '\0';
    if (spec.overflow) return 0;

    char format[48];
    int written = -1;
    switch (spec.letter) {
        case 'd':
            buildSpec(spec, integerLength(spec), format);
            if (spec.longCount > 0) {
                written = ::snprintf(dst, room, format, arg.toInt64());
            } else {
                written = ::snprintf(dst, room, format, arg.toInt());
            }
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            buildSpec(spec, integerLength(spec), format);
            if (spec.longCount > 0) {
                written = ::snprintf(dst, room, format, arg.toUint64());
            } else {
                written = ::snprintf(dst, room, format, static_cast<unsigned int>(arg.toUint64()));
            }
            break;
        case 'c':
            buildSpec(spec, "", format);
            written = ::snprintf(dst, room, format, static_cast<int>(static_cast<signed char>(arg.toInt())));
            break;
        case 'e':
        case 'f':
        case 'g':
            buildSpec(spec, "", format);
            written = ::snprintf(dst, room, format, static_cast<double>(arg));
            break;
        case 'p':
            buildSpec(spec, "", format);
            written = ::snprintf(dst, room, format, arg.toPointer());
            break;
        case 's': {
            buildSpec(spec, "", format);
            const std::string text = arg.toString();
            written = ::snprintf(dst, room, format, text.c_str());
            break;
        }
        default:
            break;
    }
    if (written < 0) {
        dst[0] = '\0';
        return 0;
    }
    return ::strnlen(dst, room);
}

}  // namespace

int portable_vsnprintf1(char* buf, uint64_t size, const char* fmt, const std::vector<Value>& args)
{
    if (buf == nullptr || size == 0) return 0;
    if (fmt == nullptr) fmt = "";

    static const Value missing;
    uint64_t n = 0;
    size_t argIndex = 0;
    // Start of the open spec (its '%') in fmt, or null outside a spec.
    const char* specStart = nullptr;

    for (const char* p = fmt; *p != '\0' && n < size; ++p) {
        const char c = *p;
        if (specStart == nullptr) {
            if (c == '%') {
                specStart = p;
            } else {
                buf[n++] = c;
            }
            continue;
        }
        if (c == '%') {
            if (p == specStart + 1) {
                // "%%" prints one '%'.
                if (size - n > 1) buf[n++] = '%';
                buf[n] = '\0';
                specStart = nullptr;
            } else {
                // A '%' inside a spec drops it and opens a new one.
                specStart = p;
            }
            continue;
        }
        if (!isConversionLetter(c)) continue;

        const ConversionSpec spec = readSpec(specStart + 1, static_cast<size_t>(p - specStart - 1), c);
        const Value& arg = argIndex < args.size() ? args[argIndex] : missing;
        n += formatConversion(buf + n, size - n, spec, arg);
        ++argIndex;
        specStart = nullptr;
    }

    buf[n < size ? n : size - 1] = '\0';
    return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int StringEx::_snprintf_x(char* buf, int size, const char* fmt, const std::vector<Value>& args)
{
    if (size <= 0) return 0;
    return portable_vsnprintf1(buf, static_cast<uint64_t>(size), fmt, args);
}

}  // namespace Base
}  // namespace Public
