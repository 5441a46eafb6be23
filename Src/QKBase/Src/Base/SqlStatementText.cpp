#include "SqlStatementText.h"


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

// Appends the literal of one bound value to out.
void appendValue(std::string& out, const SQLValue& bound, const Function<std::string(const std::string&)>& formatter)
{
    if (bound.null) {
        out += "NULL";
        return;
    }
    const Value& v = bound.value;
    switch (static_cast<int>(v.type())) {
        case Value::Type_String: {
            const std::string text = formatter ? formatter(v.toString()) : v.toString();
            out += '\'';
            // Quotes are doubled here without a formatter; a formatter's are
            // trusted only in pairs.
            if (formatter) appendEvenQuotes(out, text);
            else appendDoubledQuotes(out, text);
            out += '\'';
            return;
        }
        case Value::Type_Char:
            out += '\'';
            appendDoubledQuotes(out, v.toString());
            out += '\'';
            return;
        case Value::Type_Bool: out += v.toBool() ? '1' : '0'; return;
        case Value::Type_Double: appendDouble(out, static_cast<double>(v)); return;
        // The decimal text toString gives, without a printf call.
        case Value::Type_Int:
        case Value::Type_Int64: out += std::to_string(v.toInt64()); return;
        case Value::Type_Uint32: out += std::to_string(static_cast<unsigned int>(v.toUint64())); return;
        case Value::Type_Uint64: out += std::to_string(v.toUint64()); return;
        case Value::Type_Pointer: out += std::to_string(reinterpret_cast<uintptr_t>(v.toPointer())); return;
        default: out += "''"; return;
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

std::string expand(const std::string& sql, const std::vector<SQLValue>& values,
                   const Function<std::string(const std::string&)>& formatter, std::list<SharedBuffer>& blobs)
{
    if (values.empty()) return sql;

    std::string out;
    out.reserve(sql.size() + values.size() * 8);
    // Text between placeholders is copied in spans; copied is where the
    // next span starts.
    size_t copied = 0;
    size_t next = 0;
    LexState state = Plain;
    const size_t n = sql.size();
    for (size_t i = 0; i < n; ++i) {
        // Text is copied in spans, so bytes that change nothing are skipped.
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
                    out.append(sql, copied, i - copied);
                    copied = i + 1;
                    if (next >= values.size()) {
                        ++next;
                        continue;
                    }
                    const SQLValue& bound = values[next++];
                    if (bound.blob) {
                        blobs.push_back(bound.value.toBuffer());
                        out += '?';
                        continue;
                    }
                    // "a-?" with -1 must not become the comment "a--1".
                    const size_t at = out.size();
                    appendValue(out, bound, formatter);
                    if (out.size() > at && out[at] == '-' && at > 0 && out[at - 1] == '-') out.insert(at, 1, ' ');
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
    out.append(sql, copied, std::string::npos);
    return out;
}

}  // namespace SqlStatementText
}  // namespace Base
}  // namespace Public
