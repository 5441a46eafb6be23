#include "JsonText.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>

namespace Public {
namespace Base {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// 1 for the bytes that need an escape inside a JSON string.
struct EscapeTable {
    unsigned char needs[256];
    EscapeTable()
    {
        std::memset(needs, 0, sizeof(needs));
        for (int c = 0; c < 0x20; ++c) needs[c] = 1;
        needs[static_cast<unsigned char>('"')] = 1;
        needs[static_cast<unsigned char>('\\')] = 1;
    }
};

const EscapeTable kEscapes;

bool sameDouble(double a, double b)
{
    return a == b && std::signbit(a) == std::signbit(b);
}

// strtod in the C locale, whatever the process locale is.
double strtodC(const char* text, char** end)
{
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return ::strtod(text, end);
    return ::strtod_l(text, end, cLocale);
}

void appendUnsigned(std::string& out, unsigned long long v)
{
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void appendSigned(std::string& out, long long v)
{
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void appendInt64(std::string& out, const Value& val, bool quote)
{
    if (quote) out += '"';
    if (val.type() == Value::Type_Int64) {
        appendSigned(out, val.toInt64());
    } else {
        appendUnsigned(out, val.toUint64());
    }
    if (quote) out += '"';
}

}  // namespace

void jsonAppendQuoted(std::string& out, const char* s, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    out += '"';
    while (p < end) {
        // Copy the run that needs no escape in one go.
        const unsigned char* run = p;
        while (p < end && !kEscapes.needs[*p]) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;

        unsigned char c = *p++;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
                out.append(esc, sizeof(esc));
                break;
            }
        }
    }
    out += '"';
}

void jsonAppendDouble(std::string& out, double d)
{
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }

    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
    if (r.ec == std::errc() && r.ptr - buf <= 30) {
        double back = 0;
        std::from_chars_result b = std::from_chars(buf, r.ptr, back);
        if (b.ec == std::errc() && sameDouble(back, d)) {
            out.append(buf, r.ptr);
            return;
        }
    }

    r = std::to_chars(buf, buf + sizeof(buf), d);
    out.append(buf, r.ptr);
    if (std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)) == nullptr &&
        std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)) == nullptr) {
        // Keep it a double when read back.
        out += ".0";
    }
}

void jsonAppendScalar(std::string& out, const JsonValueData& data, bool quote64)
{
    const Value& val = data.value;
    const Value::Type vt = val.type();
    switch (data.type) {
        case JsonValue::stringValue: {
            const std::string text = val.toString();
            jsonAppendQuoted(out, text.data(), text.size());
            return;
        }
        case JsonValue::intValue:
            switch (vt) {
                case Value::Type_Int: appendSigned(out, val.toInt()); return;
                case Value::Type_Uint32: appendUnsigned(out, val.toUint32()); return;
                case Value::Type_Int64:
                case Value::Type_Uint64: appendInt64(out, val, quote64); return;
                case Value::Type_Empty: out += '0'; return;
                default: out += val.toString(); return;
            }
        case JsonValue::realValue:
            switch (vt) {
                case Value::Type_Double: jsonAppendDouble(out, static_cast<double>(val)); return;
                case Value::Type_Int64:
                case Value::Type_Uint64: appendInt64(out, val, quote64); return;
                case Value::Type_Empty: out += "0.000000"; return;
                default: out += val.toString(); return;
            }
        case JsonValue::booleanValue:
            switch (vt) {
                case Value::Type_Bool: out += val.toBool() ? "true" : "false"; return;
                case Value::Type_Int64:
                case Value::Type_Uint64: appendInt64(out, val, quote64); return;
                case Value::Type_Empty: out += "false"; return;
                default: out += val.toString(); return;
            }
        default: out += "null"; return;
    }
}

bool jsonParseDouble(const char* begin, const char* end, double& out)
{
    std::from_chars_result r = std::from_chars(begin, end, out);
    if (r.ec == std::errc()) return true;
    if (r.ec != std::errc::result_out_of_range) return false;

    // Overflow and underflow: infinity or zero as strtod gives them. The
    // token is short of a NUL, so copy the accepted prefix.
    std::string prefix(begin, r.ptr);
    out = strtodC(prefix.c_str(), nullptr);
    return true;
}

}  // namespace Base
}  // namespace Public
