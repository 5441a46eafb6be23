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

// Widths and precisions above this are taken as this: enough for any text
// the library formats (its largest destination, the log line, holds 10 KiB
// including the rest of the line), and small enough that a hostile format
// cannot make one conversion write gigabytes.
const long long kMaxFieldWidth = 4096;

// One conversion spec as read from the format: "%[flags][width][.prec]
// [h|hh|l|ll]letter". The walk ends a spec at the first byte that does not
// fit that shape, so only such specs are ever rebuilt and handed to printf.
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
    char letter = 0;
};

// Where a spec is between its '%' and its letter, and whether the next byte
// may extend it.
class SpecShape {
public:
    bool extend(char c)
    {
        const bool digit = c >= '0' && c <= '9';
        switch (state_) {
            case Flags:
                if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '0') return true;
                if (digit) return to(Width);
                break;
            case Width:
                if (digit) return true;
                break;
            case Precision:
                if (digit) return true;
                return lengthOrEnd(c);
            case H:
                return c == 'h' && to(HH);
            case L:
                return c == 'l' && to(LL);
            case HH:
            case LL:
                return false;
        }
        if (c == '.') return to(Precision);
        return lengthOrEnd(c);
    }

private:
    enum State { Flags, Width, Precision, H, HH, L, LL };
    bool to(State next)
    {
        state_ = next;
        return true;
    }
    bool lengthOrEnd(char c)
    {
        if (c == 'h') return to(H);
        if (c == 'l') return to(L);
        return false;
    }
    State state_ = Flags;
};

void addDigit(long long& number, char digit)
{
    number = number * 10 + (digit - '0');
    if (number > kMaxFieldWidth) number = kMaxFieldWidth;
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
                    addDigit(spec.width, c);
                } else if (c == '.') {
                    state = Precision;
                    spec.hasPrecision = true;
                }
                break;
            case Width:
                if (c >= '0' && c <= '9') {
                    addDigit(spec.width, c);
                } else if (c == '.') {
                    state = Precision;
                    spec.hasPrecision = true;
                }
                break;
            case Precision:
                if (c >= '0' && c <= '9') addDigit(spec.precision, c);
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
// 48 bytes: five flags, two bounded numbers, "ll" and the letter).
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
    SpecShape shape;

    for (const char* p = fmt; *p != '\0' && n < size; ++p) {
        const char c = *p;
        if (specStart == nullptr) {
            if (c == '%') {
                specStart = p;
                shape = SpecShape();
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
                shape = SpecShape();
            }
            continue;
        }
        if (!isConversionLetter(c)) {
            if (shape.extend(c)) continue;
            // A byte that cannot belong to a spec ends it as an unknown
            // conversion: nothing is printed, and it stands for one argument
            // as printf's own conversions do.
            ++argIndex;
            specStart = nullptr;
            continue;
        }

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
