/*
 * Turns JSON text into a tree of shared read-only nodes and writes such a tree back as text.
 * Json::parse runs a Parser over the text; its methods share one cursor and one failure flag and
 * call each other down the nesting, building values from the innermost outwards. A Json holds just
 * a pointer to its node, so copying one shares the node and its whole subtree. Accessors and the
 * index operators answer a default held in a static for a wrong type or a missing member, and dump
 * walks the nodes recursively, appending to one string.
 */
#include "nx/kit/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace nx {
namespace kit {
namespace detail {
namespace json11 {

// The data behind a Json. The type tells which of the other fields count; a number fills both
// intValue and numberValue, so either can be read without converting. Nodes are shared between
// copies, so one must not change once a Json holds it.
struct Json::Node {
    Type type = NUL;
    bool isInt = false;
    int intValue = 0;
    double numberValue = 0;
    bool boolValue = false;
    std::string text;
    array items;
    object members;
};

namespace {

// The outermost value has depth 0, so a value inside 200 containers is still read and one inside
// 201 is refused. The limit bounds the recursion of parseValue, and with it the stack that hostile
// or broken text can use up.
constexpr int kMaxDepth = 200;
// Longest number text (sign included) that is read as an integer.
constexpr size_t kMaxIntChars = 9;

// All default-made nulls share this one node, so making a null allocates nothing after the first
// call.
const std::shared_ptr<const Json::Node>& nullNode()
{
    static const std::shared_ptr<const Json::Node> node = std::make_shared<Json::Node>();
    return node;
}

// The index operators return references, so a miss needs an object that outlives the call. A
// static one also lets lookups be chained, as in value["a"]["b"], without a test after each step.
const Json& nullJson()
{
    static const Json value;
    return value;
}

const std::string& emptyString()
{
    static const std::string text;
    return text;
}

const Json::array& emptyArray()
{
    static const Json::array items;
    return items;
}

const Json::object& emptyObject()
{
    static const Json::object members;
    return members;
}

// Appends text in quotes. Bytes from 0x20 up, except the quote, the backslash and the two line
// separators, pass through unchanged, so UTF-8 is neither checked nor altered.
void dumpString(const std::string& text, std::string& out)
{
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes of 0x80 and above are negative and would pass the test for
        // control characters below; the cast prevents that.
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", ch);
                out += escaped;
            } else if (ch == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
                       && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                           || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 end lines in JavaScript.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // The separator takes three bytes, E2 80 A8 or E2 80 A9; two are skipped here and
                // the third by the loop.
                i += 2;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    out += '"';
}

void dumpNumber(const Json& value, std::string& out)
{
    char text[64];
    if (value.is_int()) {
        const auto end = std::to_chars(text, text + sizeof(text), value.int_value()).ptr;
        out.append(text, end);
        return;
    }
    const double number = value.number_value();
    // JSON has no spelling for infinity or NaN, so the value comes back as null, not as a number,
    // when the text is parsed again.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // As "%.17g" in the C locale, whatever locale the server process runs in.
    const auto end = std::to_chars(text, text + sizeof(text), number, std::chars_format::general, 17).ptr;
    // Seventeen significant digits are enough to read back the same double, at the price of longer
    // text: 0.1 is written as 0.10000000000000001. A whole double such as 2.0 is written as 2 and
    // is parsed again as an integer.
    out.append(text, end);
}

// Encodes one code point in one to four bytes, the lead byte carrying the top bits and each later
// byte six more. For example, 0xE9 becomes C3 A9. An unpaired surrogate takes the three-byte
// branch like other values of its range.
void appendUtf8(long codePoint, std::string& out)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Expects text that parseNumber has already checked, since strtod_l would also take forms that
// JSON forbids, such as hexadecimal. The C locale is made on the first call and kept for the life
// of the process.
double parseDouble(const std::string& text)
{
    // strtod follows the process locale's decimal point; JSON's is always ".".
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// A recursive descent parser for one text. Each value method starts with m_pos on the first
// character of its value and, on success, leaves it just behind the last. It refers to the
// caller's strings, so both must outlive it.
class Parser {
public:
    Parser(const std::string& in, std::string& err) : m_in(in), m_err(err) {}

    Json parseDocument()
    {
        skipWhiteSpace();
        Json result = parseValue(0);
        // The flag decides, not the value, because null is also a valid result.
        if (m_failed) return Json();
        skipWhiteSpace();
        if (m_pos != m_in.size()) return fail("unexpected trailing " + describe(m_in[m_pos]));
        return result;
    }

private:
    // Records the first error only, so a later one met while the calls unwind cannot hide the
    // cause. The null it returns lets callers fail in a single return statement.
    Json fail(const std::string& message)
    {
        if (!m_failed) m_err = message;
        m_failed = true;
        return Json();
    }

    static std::string describe(char ch)
    {
        const unsigned char byte = static_cast<unsigned char>(ch);
        // Printable ASCII is shown in quotes, other bytes as their decimal value, so a line feed
        // appears as (10) and cannot break up the message.
        if (byte >= 0x20 && byte < 0x7F) return std::string("'") + ch + "'";
        char text[16];
        std::snprintf(text, sizeof(text), "(%d)", byte);
        return text;
    }

    bool atEnd() const { return m_pos >= m_in.size(); }
    // The '\0' at the end matches no character the grammar looks for, so callers can compare
    // without testing the end first. A zero byte in the text looks the same; where the difference
    // matters, atEnd decides.
    char peek() const { return atEnd() ? '\0' : m_in[m_pos]; }

    void skipWhiteSpace()
    {
        while (!atEnd()) {
            const char ch = m_in[m_pos];
            if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
            ++m_pos;
        }
    }

    bool expectWord(const char* word)
    {
        const std::string expected(word);
        // compare shortens the range at the end of the text, so a cut-off word such as "tr" simply
        // differs. What follows the word is not looked at here: in "truex" the caller trips over
        // the x.
        if (m_in.compare(m_pos, expected.size(), expected) != 0) return false;
        m_pos += expected.size();
        return true;
    }

    // The first character alone decides the kind of value, so nothing is ever read twice. Callers
    // skip white space beforehand, as none is accepted here.
    Json parseValue(int depth)
    {
        if (depth > kMaxDepth) return fail("exceeded maximum nesting depth");
        if (atEnd()) return fail("unexpected end of input");

        const char ch = m_in[m_pos];
        if (ch == '-' || isDigit(ch)) return parseNumber();
        if (ch == 't') return expectWord("true") ? Json(true) : fail("expected 'true'");
        if (ch == 'f') return expectWord("false") ? Json(false) : fail("expected 'false'");
        if (ch == 'n') return expectWord("null") ? Json() : fail("expected 'null'");
        if (ch == '"') {
            std::string text;
            if (!parseString(text)) return Json();
            return Json(std::move(text));
        }
        if (ch == '[') return parseArray(depth);
        if (ch == '{') return parseObject(depth);
        return fail("expected value, got " + describe(ch));
    }

    Json parseNumber()
    {
        const size_t start = m_pos;
        if (peek() == '-') ++m_pos;

        if (peek() == '0') {
            ++m_pos;
            // A zero must stand alone before the fraction or exponent: 0.5 and -0 pass, 01 does
            // not.
            if (isDigit(peek())) return fail("leading 0s not permitted in numbers");
        } else if (isDigit(peek())) {
            while (isDigit(peek())) ++m_pos;
        } else {
            return fail("invalid number");
        }

        const char next = peek();
        // Nine characters reach at most 999999999, which fits an int, so the conversion below
        // cannot overflow and its result needs no check. 1234567890 has ten characters and becomes
        // a double, although it would fit as well.
        if (next != '.' && next != 'e' && next != 'E' && m_pos - start <= kMaxIntChars) {
            int value = 0;
            std::from_chars(m_in.data() + start, m_in.data() + m_pos, value);
            return Json(value);
        }

        if (peek() == '.') {
            ++m_pos;
            if (!isDigit(peek())) return fail("at least one digit required in fractional part");
            while (isDigit(peek())) ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-') ++m_pos;
            if (!isDigit(peek())) return fail("at least one digit required in exponent");
            while (isDigit(peek())) ++m_pos;
        }
        return Json(parseDouble(m_in.substr(start, m_pos - start)));
    }

    bool readHex4(long& value)
    {
        // m_pos never passes the end, so the unsigned subtraction cannot wrap. On failure m_pos
        // stays where it was.
        if (m_in.size() - m_pos < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = m_in[m_pos + static_cast<size_t>(i)];
            int digit;
            if (ch >= '0' && ch <= '9') digit = ch - '0';
            else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
            else return false;
            value = value * 16 + digit;
        }
        m_pos += 4;
        return true;
    }

    // m_pos is on the opening quote.
    bool parseString(std::string& out)
    {
        ++m_pos;
        while (true) {
            // The comma drops the null from fail, which is called for its side effects, and
            // answers false.
            if (atEnd()) return fail("unexpected end of input in string"), false;
            const char ch = m_in[m_pos++];
            if (ch == '"') return true;
            if (static_cast<unsigned char>(ch) < 0x20) {
                return fail("unescaped " + describe(ch) + " in string"), false;
            }
            if (ch != '\\') {
                out += ch;
                continue;
            }

            if (atEnd()) return fail("unexpected end of input in string"), false;
            const char escape = m_in[m_pos++];
            switch (escape) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'u': {
                long codePoint = 0;
                if (!readHex4(codePoint)) return fail("bad \\u escape"), false;
                // A high surrogate followed by an escaped low one is one
                // character; unpaired halves are kept as they are.
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF && m_in.compare(m_pos, 2, "\\u") == 0) {
                    const size_t saved = m_pos;
                    m_pos += 2;
                    long low = 0;
                    if (readHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // Back to the second backslash, so the loop reads that escape on its own:
                        // it may be an ordinary character, the start of another pair, or an error
                        // to report.
                        m_pos = saved;
                    }
                }
                appendUtf8(codePoint, out);
                break;
            }
            default:
                return fail("invalid escape character " + describe(escape)), false;
            }
        }
    }

    Json parseArray(int depth)
    {
        ++m_pos;
        Json::array items;
        skipWhiteSpace();
        // An empty array is handled here because the loop demands a value after each '[' or ','.
        // That is also what refuses a trailing comma, as in [1,].
        if (peek() == ']') {
            ++m_pos;
            return Json(std::move(items));
        }
        while (true) {
            skipWhiteSpace();
            Json item = parseValue(depth + 1);
            if (m_failed) return Json();
            items.push_back(std::move(item));
            skipWhiteSpace();
            if (atEnd()) return fail("unexpected end of input in array");
            const char ch = m_in[m_pos++];
            if (ch == ']') break;
            if (ch != ',') return fail("expected ',' in array, got " + describe(ch));
        }
        return Json(std::move(items));
    }

    Json parseObject(int depth)
    {
        ++m_pos;
        Json::object members;
        skipWhiteSpace();
        if (peek() == '}') {
            ++m_pos;
            return Json(std::move(members));
        }
        while (true) {
            skipWhiteSpace();
            // Also catches the end of the text and a trailing comma, since peek then gives
            // something other than a quote.
            if (peek() != '"') return fail("expected '\"' in object");
            std::string key;
            if (!parseString(key)) return Json();
            skipWhiteSpace();
            if (peek() != ':') return fail("expected ':' in object");
            ++m_pos;
            skipWhiteSpace();
            Json value = parseValue(depth + 1);
            if (m_failed) return Json();
            // A repeated key keeps its last value.
            members[key] = std::move(value);
            skipWhiteSpace();
            if (atEnd()) return fail("unexpected end of input in object");
            const char ch = m_in[m_pos++];
            if (ch == '}') break;
            if (ch != ',') return fail("expected ',' in object, got " + describe(ch));
        }
        return Json(std::move(members));
    }

    const std::string& m_in;
    std::string& m_err;
    size_t m_pos = 0;
    bool m_failed = false;
};

}  // namespace

Json::Json() noexcept : m_node(nullNode()) {}

Json::Json(std::nullptr_t) noexcept : m_node(nullNode()) {}

Json::Json(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}

// Casting a double outside the range of int is undefined, so such values and NaN get 0 as their
// int form. Others are cut towards zero: 3.9 gives 3, while 3e9 gives 0 and keeps its full value
// in numberValue.
Json::Json(double value)
{
    auto node = std::make_shared<Node>();
    node->type = NUMBER;
    node->numberValue = value;
    node->intValue = std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0
        ? static_cast<int>(value) : 0;
    m_node = std::move(node);
}

Json::Json(int value)
{
    auto node = std::make_shared<Node>();
    node->type = NUMBER;
    node->isInt = true;
    node->intValue = value;
    node->numberValue = value;
    m_node = std::move(node);
}

Json::Json(bool value)
{
    auto node = std::make_shared<Node>();
    node->type = BOOL;
    node->boolValue = value;
    m_node = std::move(node);
}

// The explicit copy is an rvalue, so this picks the moving constructor and does not call itself.
// The array and object constructors below work the same way.
Json::Json(const std::string& value) : Json(std::string(value)) {}

Json::Json(std::string&& value)
{
    auto node = std::make_shared<Node>();
    node->type = STRING;
    node->text = std::move(value);
    m_node = std::move(node);
}

// A null pointer becomes an empty string, not a JSON null.
Json::Json(const char* value) : Json(std::string(value != nullptr ? value : "")) {}

Json::Json(const array& values) : Json(array(values)) {}

Json::Json(array&& values)
{
    auto node = std::make_shared<Node>();
    node->type = ARRAY;
    node->items = std::move(values);
    m_node = std::move(node);
}

Json::Json(const object& values) : Json(object(values)) {}

Json::Json(object&& values)
{
    auto node = std::make_shared<Node>();
    node->type = OBJECT;
    node->members = std::move(values);
    m_node = std::move(node);
}

Json::Type Json::type() const { return m_node->type; }

bool Json::is_int() const { return m_node->type == NUMBER && m_node->isInt; }

double Json::number_value() const { return m_node->type == NUMBER ? m_node->numberValue : 0; }

int Json::int_value() const { return m_node->type == NUMBER ? m_node->intValue : 0; }

bool Json::bool_value() const { return m_node->type == BOOL && m_node->boolValue; }

// The reference points into the shared node, so it holds only as long as some Json keeps that
// node; the same goes for the items, the members and the index operators.
const std::string& Json::string_value() const
{
    return m_node->type == STRING ? m_node->text : emptyString();
}

const Json::array& Json::array_items() const { return m_node->type == ARRAY ? m_node->items : emptyArray(); }

const Json::object& Json::object_items() const
{
    return m_node->type == OBJECT ? m_node->members : emptyObject();
}

const Json& Json::operator[](size_t i) const
{
    const array& items = array_items();
    return i < items.size() ? items[i] : nullJson();
}

const Json& Json::operator[](const std::string& key) const
{
    const object& members = object_items();
    const auto it = members.find(key);
    return it != members.end() ? it->second : nullJson();
}

// Appends to out without clearing it, which lets nested values write into the same string.
void Json::dump(std::string& out) const
{
    switch (m_node->type) {
    case NUL: out += "null"; break;
    case BOOL: out += m_node->boolValue ? "true" : "false"; break;
    case NUMBER: dumpNumber(*this, out); break;
    case STRING: dumpString(m_node->text, out); break;
    case ARRAY: {
        out += '[';
        bool first = true;
        for (const Json& item: m_node->items) {
            if (!first) out += ", ";
            first = false;
            item.dump(out);
        }
        out += ']';
        break;
    }
    case OBJECT: {
        out += '{';
        bool first = true;
        // The map yields its keys in sorted order, so equal contents give the same text whatever
        // order the members were added in.
        for (const auto& member: m_node->members) {
            if (!first) out += ", ";
            first = false;
            dumpString(member.first, out);
            out += ": ";
            member.second.dump(out);
        }
        out += '}';
        break;
    }
    }
}

Json Json::parse(const std::string& in, std::string& err)
{
    // Parser sets err only on failure, so an old message must go first. in and err must be
    // different strings, or this would empty the input.
    err.clear();
    Parser parser(in, err);
    return parser.parseDocument();
}

Json Json::parse(const char* in, std::string& err)
{
    if (in == nullptr) {
        err = "null input";
        return Json();
    }
    return parse(std::string(in), err);
}

// Compares by content, going down into arrays and objects; values sharing a node are equal at
// once. Numbers are compared as doubles, so 1 and 1.0 are equal although is_int differs.
bool Json::operator==(const Json& other) const
{
    if (m_node == other.m_node) return true;
    if (type() != other.type()) return false;
    switch (type()) {
    case NUL: return true;
    case BOOL: return bool_value() == other.bool_value();
    case NUMBER: return number_value() == other.number_value();
    case STRING: return string_value() == other.string_value();
    case ARRAY: return array_items() == other.array_items();
    case OBJECT: return object_items() == other.object_items();
    }
    return false;
}

}  // namespace json11
}  // namespace detail
}  // namespace kit
}  // namespace nx
