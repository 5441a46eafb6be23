/*
 * Turns strings, doubles and scalar values into JSON text appended to a JsonOut, and reads a
 * double back from text. jsonAppendScalar picks the form from the JSON kind together with the type
 * of the stored Value, then hands strings to jsonAppendQuoted and doubles to jsonAppendDouble. The
 * appenders that write in place ask the JsonOut for the longest piece they may need and commit
 * only the bytes used. Parsing goes through from_chars and turns to strtodC only for numbers
 * outside the range of a double.
 */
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
    // Indexed by unsigned byte, since a plain char may be negative. Bytes from 0x80 up stay 0, so
    // UTF-8 sequences are copied through unchanged.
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
    // 0.0 == -0.0 holds, so the sign bit is compared too. A NaN equals nothing, not even itself.
    return a == b && std::signbit(a) == std::signbit(b);
}

// strtod in the C locale, whatever the process locale is.
double strtodC(const char* text, char** end)
{
    // Made on the first call and kept for the life of the process, so later calls do not pay for
    // building a locale.
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return ::strtod(text, end);
    return ::strtod_l(text, end, cLocale);
}

void appendUnsigned(JsonOut& out, unsigned long long v)
{
    // 24 bytes hold any 64-bit number: at most 20 digits, or a minus sign and 19 digits. That is
    // why the error code of to_chars is not checked.
    char* p = out.room(24);
    out.commit(static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void appendSigned(JsonOut& out, long long v)
{
    char* p = out.room(24);
    out.commit(static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

// Any type other than Type_Int64 is read as unsigned, so callers come here only with the two
// 64-bit types.
void appendInt64(JsonOut& out, const Value& val, bool quote)
{
    if (quote) out.put('"');
    if (val.type() == Value::Type_Int64) {
        appendSigned(out, val.toInt64());
    } else {
        appendUnsigned(out, val.toUint64());
    }
    if (quote) out.put('"');
}

}  // namespace

void jsonAppendQuoted(JsonOut& out, const char* s, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    out.put('"');
    while (p < end) {
        // Copy the run that needs no escape in one go.
        const unsigned char* run = p;
        while (p < end && !kEscapes.needs[*p]) ++p;
        out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        // A string that ends in a plain run stops here; without the test the next line would read
        // one byte past the end.
        if (p == end) break;

        unsigned char c = *p++;
        // Six bytes is the longest escape; the two-character ones commit only 2 of them.
        char* e = out.room(6);
        e[0] = '\\';
        switch (c) {
            case '"': e[1] = '"'; out.commit(2); break;
            case '\\': e[1] = '\\'; out.commit(2); break;
            case '\b': e[1] = 'b'; out.commit(2); break;
            case '\f': e[1] = 'f'; out.commit(2); break;
            case '\n': e[1] = 'n'; out.commit(2); break;
            case '\r': e[1] = 'r'; out.commit(2); break;
            case '\t': e[1] = 't'; out.commit(2); break;
            default:
                e[1] = 'u';
                e[2] = '0';
                e[3] = '0';
                e[4] = kHexDigits[c >> 4];
                e[5] = kHexDigits[c & 0xF];
                out.commit(6);
                break;
        }
    }
    out.put('"');
}

void jsonAppendDouble(JsonOut& out, double d)
{
    if (!std::isfinite(d)) {
        out.put("null", 4);
        return;
    }

    char buf[64];
    // 0.5 gives "0.500000", which reads back equal and is kept. 0.1234567 gives "0.123457", which
    // does not, so the shortest form "0.1234567" is written below. 1e300 overflows the buffer,
    // which shows in r.ec, and also takes the shortest form.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
    if (r.ec == std::errc() && r.ptr - buf <= 30) {
        double back = 0;
        std::from_chars_result b = std::from_chars(buf, r.ptr, back);
        if (b.ec == std::errc() && sameDouble(back, d)) {
            out.put(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
    }

    r = std::to_chars(buf, buf + sizeof(buf), d);
    out.put(buf, static_cast<size_t>(r.ptr - buf));
    if (std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)) == nullptr &&
        std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)) == nullptr) {
        // Keep it a double when read back.
        out.put(".0", 2);
    }
}

// The kind and the Value type can disagree, because JsonValue::operator* lets a caller replace the
// Value without touching the kind. Hence the second switch inside each kind, with toString() for
// the pairs not listed.
void jsonAppendScalar(JsonOut& out, const JsonValueData& data, bool quote64)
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
                case Value::Type_Empty: out.put('0'); return;
                default: out.put(val.toString()); return;
            }
        case JsonValue::realValue:
            switch (vt) {
                case Value::Type_Double: jsonAppendDouble(out, static_cast<double>(val)); return;
                case Value::Type_Int64:
                case Value::Type_Uint64: appendInt64(out, val, quote64); return;
                // The same text jsonAppendDouble gives for 0.0.
                case Value::Type_Empty: out.put("0.000000", 8); return;
                default: out.put(val.toString()); return;
            }
        case JsonValue::booleanValue:
            switch (vt) {
                case Value::Type_Bool:
                    if (val.toBool()) {
                        out.put("true", 4);
                    } else {
                        out.put("false", 5);
                    }
                    return;
                case Value::Type_Int64:
                case Value::Type_Uint64: appendInt64(out, val, quote64); return;
                case Value::Type_Empty: out.put("false", 5); return;
                default: out.put(val.toString()); return;
            }
        // Arrays and objects would land here as well, so a writer has to handle them before it
        // calls this function.
        default: out.put("null", 4); return;
    }
}

// Text after the number is ignored: "1.5abc" gives 1.5 and true. When false is returned, out keeps
// its old value.
bool jsonParseDouble(const char* begin, const char* end, double& out)
{
    std::from_chars_result r = std::from_chars(begin, end, out);
    if (r.ec == std::errc()) return true;
    if (r.ec != std::errc::result_out_of_range) return false;

    // Overflow and underflow: infinity or zero as strtod gives them. The
    // token is short of a NUL, so copy the accepted prefix.
    std::string prefix(begin, r.ptr);
    // from_chars leaves out untouched when the number is out of range, so the value must come from
    // here: "1e999" gives infinity.
    out = strtodC(prefix.c_str(), nullptr);
    return true;
}

}  // namespace Base
}  // namespace Public
