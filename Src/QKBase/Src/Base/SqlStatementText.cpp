#include "SqlStatementText.h"
#include "ValueText.h"

#include "Base/StringEx.h"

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

// A byte of a name or number as SQLite reads one: letters, digits, _, $ and
// every byte of a multi-byte character.
bool isIdChar(unsigned char c)
{
    return StringEx::ascii_isalnum(static_cast<char>(c)) || c == '_' || c == '$' || c >= 0x80;
}

// White space as SQLite's lexer knows it.
bool isSqlSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A byte that begins a token whose extent the scanner must follow.
bool startsToken(unsigned char c)
{
    switch (c) {
        case '\'': case '"': case '[': case '`': case '-': case '/': case '?':
        case '$': case '@': case ':': case '#': return true;
        default: return isIdChar(c);
    }
}

// The highest number a ?NNN placeholder may carry.
const size_t kLargestNumber = 32766;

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

bool hasGbkForm(const std::string& text)
{
    if (!isUtf8(text)) return false;
    for (unsigned char c : text) {
        // Read back, the text must be the same: a character GBK lacks makes
        // the whole conversion empty, and one it shares with another would
        // come back as that other.
        if (c >= 0x80) return StringEx::ansi2utf8(StringEx::utf82ansi(text)) == text;
    }
    return true;
}

namespace {

// Where the variable token ($name, @name, :name, #name, with SQLite's
// "(...)" and "::" forms) that begins at i ends; open when it runs to the
// end of sql inside its "(".
size_t variableEnd(const std::string& sql, size_t i, bool& open)
{
    const size_t n = sql.size();
    size_t j = i + 1;
    size_t nameBytes = 0;
    while (j < n) {
        const unsigned char c = static_cast<unsigned char>(sql[j]);
        if (isIdChar(c)) {
            ++nameBytes;
            ++j;
        } else if (c == '(' && nameBytes > 0) {
            // Everything up to ")" or a blank belongs to the name, quotes
            // and placeholders included.
            do {
                ++j;
            } while (j < n && !isSqlSpace(static_cast<unsigned char>(sql[j])) && sql[j] != ')');
            if (j < n && sql[j] == ')') return j + 1;
            open = j >= n;
            return j;
        } else if (c == ':' && j + 1 < n && sql[j + 1] == ':') {
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

// Finds the placeholders of sql in order, reading the text as SQLite's lexer
// does, and whether it ends open.
void scanPlaceholders(const std::string& sql, std::vector<Placeholder>& found, bool& open)
{
    found.clear();
    open = false;
    LexState state = Plain;
    // The number the last placeholder took, as SQLite numbers them: ? takes
    // the one after the highest so far, ?NNN takes NNN.
    size_t highest = 0;
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        if (state != Plain) {
            const void* closer = std::memchr(sql.data() + i, closerOf(state), n - i);
            if (closer == nullptr) break;
            i = static_cast<size_t>(static_cast<const char*>(closer) - sql.data());
            if (state == InBlockComment && (i + 1 >= n || sql[i + 1] != '/')) {
                ++i;
                continue;
            }
            i += state == InBlockComment ? 2 : 1;
            state = Plain;
            continue;
        }
        // Bytes that begin no token of interest are skipped.
        while (i < n && !startsToken(static_cast<unsigned char>(sql[i]))) ++i;
        if (i >= n) break;
        const char c = sql[i];
        const char following = i + 1 < n ? sql[i + 1] : '\0';
        switch (c) {
            case '\'': state = InString; ++i; break;
            case '"': state = InDoubleQuoted; ++i; break;
            case '[': state = InBracketed; ++i; break;
            case '`': state = InBackticked; ++i; break;
            case '-':
                if (following == '-') state = InLineComment;
                i += following == '-' ? 2 : 1;
                break;
            case '/':
                if (following == '*') state = InBlockComment;
                i += following == '*' ? 2 : 1;
                break;
            case '?': {
                size_t end = i + 1;
                size_t number = 0;
                while (end < n && StringEx::ascii_isdigit(sql[end])) {
                    if (number <= kLargestNumber) number = number * 10 + static_cast<size_t>(sql[end] - '0');
                    ++end;
                }
                if (end == i + 1) {
                    number = ++highest;
                } else if (number >= 1 && number <= kLargestNumber) {
                    highest = std::max(highest, number);
                } else {
                    // SQLite refuses the statement; the token stays as it is.
                    number = 0;
                }
                found.push_back(Placeholder{i, end - i, number == 0 ? kNoValue : number - 1});
                i = end;
                break;
            }
            case '$': case '@': case ':': case '#':
                i = variableEnd(sql, i, open);
                break;
            default:
                // A name, a keyword or a number: one token to its end.
                while (i < n && isIdChar(static_cast<unsigned char>(sql[i]))) ++i;
                break;
        }
    }
    open = open || state != Plain;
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

    // A placeholder: the text before it, then its value.
    void placeholder(const Placeholder& at)
    {
        out.append(sql, copied, at.at - copied);
        copied = at.at + at.length;
        if (at.value == kNoValue) {
            out.append(sql, at.at, at.length);
            return;
        }
        if (at.value >= count) return;
        const SQLValue& bound = values[at.value];
        if (bound.blob) {
            // Only blob placeholders stay in the text, so SQLite numbers
            // them in the order their bytes are bound.
            blobs.push_back(bound.value.toBuffer());
            out += '?';
            return;
        }
        const size_t written = out.size();
        appendValue(out, bound, format);
        if (out.size() == written || written == start) return;
        // A value must stay a token of its own: "a-?" with -1 must not become
        // the comment "a--1", nor "$a?" with 5 the longer name "$a5", nor a
        // blob's "??" with 5 the placeholder "?5".
        const unsigned char before = static_cast<unsigned char>(out[written - 1]);
        const unsigned char first = static_cast<unsigned char>(out[written]);
        const bool glued = (first == '-' && before == '-') ||
                           (isIdChar(first) && (isIdChar(before) || before == '?' || before == '@' ||
                                                before == ':' || before == '#'));
        if (glued) out.insert(written, 1, ' ');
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
    // Where the next span of text starts.
    size_t copied = 0;
};

}  // namespace

void scan(const std::string& sql, PlaceholderScan& scan)
{
    if (scan.scanned && scan.templateText == sql) return;
    scan.templateText = sql;
    scan.scanned = true;
    scanPlaceholders(sql, scan.placeholders, scan.open);
}

void appendExpansion(std::string& out, const std::string& sql, const SQLValue* values, size_t count,
                     const Function<std::string(const std::string&)>& formatter, std::list<SharedBuffer>& blobs,
                     PlaceholderScan* scanned)
{
    if (count == 0) {
        out += sql;
        return;
    }
    PlaceholderScan local;
    PlaceholderScan& placeholders = scanned ? *scanned : local;
    scan(sql, placeholders);
    Expansion expansion(out, sql, values, count, formatter, blobs);
    for (const Placeholder& at : placeholders.placeholders) expansion.placeholder(at);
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
