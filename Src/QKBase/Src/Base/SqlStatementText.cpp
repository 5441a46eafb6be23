#include "SqlStatementText.h"
#include "ValueText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Public {
namespace Base {
namespace SqlStatementText {

namespace {

// An integer's decimal text appended to out, without a string of its own.
template <typename Integer>
void appendDecimal(std::string& out, Integer value)
{
    char text[24];
    const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);
    out.append(text, static_cast<size_t>(written.ptr - text));
}

// Appends the literal of one bound value to out; formatter is null when the
// caller gave none.
void appendValue(std::string& out, const SQLValue& bound, const Function<std::string(const std::string&)>* formatter)
{
    if (bound.null) {
        out += "NULL";
        return;
    }
    const Value& v = bound.value;
    switch (static_cast<int>(v.type())) {
        case Value::Type_String:
            out += '\'';
            // Quotes are doubled here without a formatter; a formatter's are
            // trusted only in pairs.
            if (formatter) appendEvenQuotes(out, (*formatter)(ValueText::held(v)));
            else appendDoubledQuotes(out, ValueText::held(v));
            out += '\'';
            return;
        case Value::Type_Char:
            out += '\'';
            appendDoubledQuotes(out, v.toString());
            out += '\'';
            return;
        case Value::Type_Bool: out += v.toBool() ? '1' : '0'; return;
        case Value::Type_Double: appendDouble(out, static_cast<double>(v)); return;
        // The decimal text toString gives, without a printf call.
        case Value::Type_Int:
        case Value::Type_Int64: appendDecimal(out, v.toInt64()); return;
        case Value::Type_Uint32: appendDecimal(out, static_cast<unsigned int>(v.toUint64())); return;
        case Value::Type_Uint64: appendDecimal(out, v.toUint64()); return;
        case Value::Type_Pointer: appendDecimal(out, reinterpret_cast<uintptr_t>(v.toPointer())); return;
        default: out += "''"; return;
    }
}

// Room the literal of a bound value usually takes, so a statement's text is
// allocated once.
size_t literalRoom(const SQLValue& bound)
{
    if (bound.null || bound.blob) return 4;
    switch (static_cast<int>(bound.value.type())) {
        case Value::Type_String: return ValueText::held(bound.value).size() + 8;
        case Value::Type_Double: return 24;
        default: return 20;
    }
}

// Where the scanner stands in the SQL text.
enum LexState { Plain, InString, InDoubleQuoted, InBracketed, InBackticked, InLineComment, InBlockComment };

// A byte that can change the state of plain text or is a placeholder.
bool changesPlain(char c)
{
    switch (c) {
        case '\'': case '"': case '[': case '`': case '-': case '/': case '?': return true;
        default: return false;
    }
}

// The byte that can end a quoted state or a comment.
char closerOf(LexState state)
{
    switch (state) {
        case InString: return '\'';
        case InDoubleQuoted: return '"';
        case InBracketed: return ']';
        case InBackticked: return '`';
        case InLineComment: return '\n';
        case InBlockComment: return '*';
        default: return '\0';
    }
}

}  // namespace

void appendDouble(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "NULL";
        return;
    }
    // SQLite reads a literal too large for a double as infinity.
    if (std::isinf(value)) {
        out += value > 0 ? "9e999" : "-9e999";
        return;
    }
    // std::to_chars with a precision writes what printf does with it ("%.6f",
    // "%.17g"), exactly and without printf's multiple-precision arithmetic.
    char text[400];
    const auto write = [&](std::chars_format format, int precision) {
        const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value, format, precision);
        return static_cast<size_t>(written.ptr - text);
    };
    // Below 1e9 six decimals read back exactly when the nearest multiple of
    // 1e-6, divided in double arithmetic (correctly rounded, as strtod
    // reads it), gives the value again: no strtod.
    if (std::fabs(value) < 1e9) {
        const double micros = std::nearbyint(value * 1e6);
        if (micros / 1e6 == value) {
            out.append(text, write(std::chars_format::fixed, 6));
            return;
        }
    } else {
        // The fixed form is cut after 63 bytes, as the printf into a 64-byte
        // buffer this replaces did, so the texts written stay the same.
        const size_t size = std::min<size_t>(write(std::chars_format::fixed, 6), 63);
        double readBack = 0;
        std::from_chars(text, text + size, readBack);
        if (readBack == value) {
            out.append(text, size);
            return;
        }
    }
    // Seventeen digits even where fewer read back in C: SQLite's own reader
    // gets the shortest forms of some large numbers wrong.
    out.append(text, write(std::chars_format::general, 17));
}

std::string formatDouble(double value)
{
    std::string text;
    appendDouble(text, value);
    return text;
}

void appendDoubledQuotes(std::string& out, const std::string& text)
{
    size_t i = 0;
    for (;;) {
        const size_t quote = text.find('\'', i);
        if (quote == std::string::npos) {
            out.append(text, i, std::string::npos);
            return;
        }
        out.append(text, i, quote + 1 - i);
        out += '\'';
        i = quote + 1;
    }
}

void appendEvenQuotes(std::string& out, const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const size_t quote = text.find('\'', i);
        if (quote == std::string::npos) {
            out.append(text, i, std::string::npos);
            return;
        }
        out.append(text, i, quote - i);
        size_t end = quote;
        while (end < text.size() && text[end] == '\'') ++end;
        const size_t run = end - quote;
        out.append(run + (run % 2), '\'');
        i = end;
    }
}

std::string evenQuotes(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendEvenQuotes(out, text);
    return out;
}

bool isUtf8(const std::string& text)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += more + 1;
    }
    return true;
}

namespace {

// Calls found(i) for each placeholder of sql, in order.
template <typename Found>
void scanPlaceholders(const std::string& sql, Found found)
{
    LexState state = Plain;
    const size_t n = sql.size();
    for (size_t i = 0; i < n; ++i) {
        // Bytes that change nothing are skipped.
        if (state == Plain) {
            while (i < n && !changesPlain(sql[i])) ++i;
        } else {
            const void* closer = std::memchr(sql.data() + i, closerOf(state), n - i);
            i = closer ? static_cast<size_t>(static_cast<const char*>(closer) - sql.data()) : n;
        }
        if (i >= n) break;
        const char c = sql[i];
        const char following = i + 1 < n ? sql[i + 1] : '\0';
        switch (state) {
            case Plain:
                if (c == '\'') state = InString;
                else if (c == '"') state = InDoubleQuoted;
                else if (c == '[') state = InBracketed;
                else if (c == '`') state = InBackticked;
                else if (c == '-' && following == '-') {
                    ++i;
                    state = InLineComment;
                } else if (c == '/' && following == '*') {
                    ++i;
                    state = InBlockComment;
                } else if (c == '?') {
                    found(i);
                }
                break;
            case InString:
                if (c == '\'') state = Plain;
                break;
            case InDoubleQuoted:
                if (c == '"') state = Plain;
                break;
            case InBracketed:
                if (c == ']') state = Plain;
                break;
            case InBackticked:
                if (c == '`') state = Plain;
                break;
            case InLineComment:
                if (c == '\n') state = Plain;
                break;
            case InBlockComment:
                if (c == '*' && following == '/') {
                    ++i;
                    state = Plain;
                }
                break;
        }
    }
}

// Writes the text of sql with its values into out, one placeholder at a time.
class Expansion {
public:
    Expansion(std::string& out, const std::string& sql, const SQLValue* values, size_t count,
              const Function<std::string(const std::string&)>& formatter, std::list<SharedBuffer>& blobs)
        : out(out), sql(sql), values(values), count(count), format(formatter ? &formatter : nullptr), blobs(blobs),
          start(out.size())
    {
    }

    // The placeholder at offset at: the text before it, then its value.
    void placeholder(size_t at)
    {
        out.append(sql, copied, at - copied);
        copied = at + 1;
        if (next >= count) {
            ++next;
            return;
        }
        const SQLValue& bound = values[next++];
        if (bound.blob) {
            blobs.push_back(bound.value.toBuffer());
            out += '?';
            return;
        }
        // "a-?" with -1 must not become the comment "a--1".
        const size_t written = out.size();
        appendValue(out, bound, format);
        if (out.size() > written && out[written] == '-' && written > start && out[written - 1] == '-') {
            out.insert(written, 1, ' ');
        }
    }

    // The text after the last placeholder.
    void finish() { out.append(sql, copied, std::string::npos); }

private:
    std::string& out;
    const std::string& sql;
    const SQLValue* const values;
    const size_t count;
    // Null without a formatter: asking takes the formatter's lock, so it is
    // asked once.
    const Function<std::string(const std::string&)>* const format;
    std::list<SharedBuffer>& blobs;
    const size_t start;
    // Where the next span of text starts, and the next value.
    size_t copied = 0;
    size_t next = 0;
};

}  // namespace

void appendExpansion(std::string& out, const std::string& sql, const SQLValue* values, size_t count,
                     const Function<std::string(const std::string&)>& formatter, std::list<SharedBuffer>& blobs,
                     PlaceholderScan* scan)
{
    if (count == 0) {
        out += sql;
        return;
    }
    Expansion expansion(out, sql, values, count, formatter, blobs);
    if (scan == nullptr) {
        scanPlaceholders(sql, [&](size_t at) { expansion.placeholder(at); });
    } else {
        if (scan->templateText != sql) {
            scan->templateText = sql;
            scan->placeholders.clear();
            scanPlaceholders(sql, [&](size_t at) { scan->placeholders.push_back(at); });
        }
        for (size_t at : scan->placeholders) expansion.placeholder(at);
    }
    expansion.finish();
}

std::string expand(const std::string& sql, const SQLValue* values, size_t count,
                   const Function<std::string(const std::string&)>& formatter, std::list<SharedBuffer>& blobs)
{
    size_t room = sql.size();
    for (size_t i = 0; i < count; ++i) room += literalRoom(values[i]);
    std::string out;
    out.reserve(room);
    appendExpansion(out, sql, values, count, formatter, blobs);
    return out;
}

}  // namespace SqlStatementText
}  // namespace Base
}  // namespace Public
