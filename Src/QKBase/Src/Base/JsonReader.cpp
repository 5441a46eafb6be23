/*
 * Turns JSON text into a JsonValue tree by recursive descent. JsonReader checks the text range and
 * hands it to JsonReaderInternal, where readToken cuts tokens and readValue fills the slot on top
 * of the nodes stack; readObject and readArray push a slot per child and call readValue again.
 * Tokens and errors hold pointers into the caller's text, so that text must stay alive during the
 * call, and the errors are rendered to a string before the pointers are dropped. After a failure
 * the containers around it skip ahead and fail too, so parsing does not resume.
 */
#include "Base/JsonReader.h"
#include "Base/StringEx.h"

#include "JsonText.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace Public {
namespace Base {

// ---- Features ----

Features::Features() : commentsAllowed(true), rootMustBeContainer(false) {}

// Uses the constructor's defaults: comments are accepted and the root may be a plain value.
Features Features::all()
{
    return Features();
}

// With commentsAllowed off, a comment before a value reaches readValue as an ordinary token and
// ends in the syntax error. With rootMustBeContainer on, a text such as 42 is read but then
// refused by parse.
Features Features::strictMode()
{
    Features f;
    f.commentsAllowed = false;
    f.rootMustBeContainer = true;
    return f;
}

// ---- JsonReader ----

namespace {

// Deeper nesting is refused instead of exhausting the stack.
const int kMaxDepth = 1000;

const char kSyntaxError[] = "Syntax error: value, object or array expected.";

// Values share their immutable held object, so the common scalars are made
// once and shared instead of allocated per occurrence.
const int kSharedInts = 1024;

const Value& sharedBool(bool b)
{
    static const Value yes(true);
    static const Value no(false);
    return b ? yes : no;
}

// i must lie in 0 to 1023: it indexes the table without a check, and a negative one would turn
// into a huge size_t. decodeNumber tests the range before it calls.
const Value& sharedInt(int i)
{
    static const std::vector<Value> table = [] {
        std::vector<Value> t;
        t.reserve(kSharedInts);
        for (int n = 0; n < kSharedInts; ++n) t.push_back(Value(n));
        return t;
    }();
    return table[static_cast<size_t>(i)];
}

}  // namespace

// Holds the state of one parse at a time, so one reader cannot run two parses at once. parse
// resets the state of the last text at its start and drops what points into the text at its end.
struct JsonReaderInternal {
    typedef JsonReader::Token Token;
    typedef JsonReader::TokenType TokenType;
    typedef JsonReader::FmtErrorInfo FmtErrorInfo;

    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
    // literal would give a wider type.
    const int32_t smallestInt = -2147483647 - 1;
    const int32_t largestInt = 2147483647;
    const uint32_t largestUnsigned = 4294967295u;

    // Path of slots from the root to the value being read; currentValue returns the last one. The
    // pointers are not owned, they refer to the root and to slots inside its containers.
    std::vector<JsonValue*> nodes;
    // Each entry points into the text through its token, so the list is emptied before parse
    // returns.
    std::deque<FmtErrorInfo> errors;
    const char* begin = nullptr;
    const char* end = nullptr;
    const char* current = nullptr;
    // End of the last value read, or null before the first one. readComment uses it to tell
    // whether a comment sits on the same line as that value.
    const char* lastValueEnd = nullptr;
    JsonValue lastValue;
    // Comments waiting for the next value, joined by line breaks. readValue takes them, and what
    // is left after the last value goes to the root.
    std::string commentsBefore;
    Features features = Features::all();
    bool collectComments = false;
    // Number of objects and arrays open around the value being read.
    int depth = 0;

    std::string decodedText;

    // The rendered errors of the last parse: the text is gone after it.
    std::string formatted;

    bool parse(const char* b, const char* e, JsonValue& root, bool collect);

    bool readToken(Token& token);
    void skipSpaces();
    void skipCommentTokens(Token& token);
    bool match(const char* pattern, int length);
    char getNextChar();
    bool readString(char quote);
    void readNumber();
    bool readComment();
    bool readCStyleComment();
    bool readCppStyleComment();
    static bool containsNewLine(const char* b, const char* e);
    void addComment(const char* b, const char* e, JsonValue::CommentPlacement placement);

    bool readValue();
    bool readObject();
    bool readArray();
    JsonValue& currentValue() { return *nodes.back(); }

    bool decodeNumber(const Token& token);
    bool decodeDouble(const Token& token);
    bool decodeString(const Token& token);
    bool decodeString(const Token& token, std::string& decoded);
    bool decodeUnicodeCodePoint(const Token& token, const char*& cur, const char* stop, unsigned int& unicode);
    bool decodeUnicodeEscapeSequence(const Token& token, const char*& cur, const char* stop, unsigned int& unicode);
    static void codePointToUTF8(std::string& out, unsigned int cp);

    bool addError(const std::string& message, const Token& token, const char* extra = nullptr);
    bool addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntil);
    bool recoverFromError(TokenType skipUntil);

    void getLocationLineAndColumn(const char* location, int& line, int& column) const;
    std::string getLocationLineAndColumn(const char* location) const;
    std::string formatErrors() const;

    // The current slot becomes a scalar of the given kind. Data that nobody
    // else holds is reused in place (a fresh slot, or a root of its own);
    // shared data is replaced, leaving the other holders as they were.
    void setScalar(int32_t kind, const Value& val);
    void setContainer(int32_t kind);
    JsonValueData& resetSlot(JsonValue& slot, int32_t kind);
};

JsonValueData& JsonReaderInternal::resetSlot(JsonValue& slot, int32_t kind)
{
    std::shared_ptr<JsonValueData>& data = JsonValueAccess::shared(slot);
    if (data && data.use_count() == 1) {
        JsonValueData& d = *data;
        d.type = kind;
        // Value and parts are both cleared because the slot may hold an earlier value:
        // {"a":[1],"a":2} reads its second a into the slot of the first, and nothing of the array
        // may stay.
        d.value = Value();
        d.parts.reset();
        return d;
    }
    data = std::make_shared<JsonValueData>();
    data->type = kind;
    return *data;
}

void JsonReaderInternal::setScalar(int32_t kind, const Value& val)
{
    resetSlot(currentValue(), kind).value = val;
}

void JsonReaderInternal::setContainer(int32_t kind)
{
    resetSlot(currentValue(), kind);
}

// Reads one value into root and returns whether that succeeded. On failure root keeps what was
// read up to then, and formatted says what went wrong.
bool JsonReaderInternal::parse(const char* b, const char* e, JsonValue& root, bool collect)
{
    begin = b;
    end = e;
    current = b;
    collectComments = collect;
    lastValueEnd = nullptr;
    lastValue = JsonValue();
    commentsBefore.clear();
    errors.clear();
    nodes.clear();
    formatted.clear();
    depth = 0;
    nodes.push_back(&root);

    bool successful = readValue();
    Token token;
    // Reading on past the root collects the comments behind it. Those that are not on the line of
    // the last value end up in commentsBefore and are attached to the root below.
    skipCommentTokens(token);
    if (collectComments && !commentsBefore.empty()) {
        root.setComment(StringEx::utf82string(commentsBefore), JsonValue::commentAfter);
    }
    if (features.rootMustBeContainer && !root.isArray() && !root.isObject()) {
        token.type = JsonReader::tokenError;
        token.start = begin;
        token.end = end;
        addError("A valid JSON document must be either an array or an object value.", token);
        successful = false;
    }

    // Rendering has to come first: it counts lines from begin and reads the tokens in errors, and
    // both are reset just below.
    formatted = formatErrors();
    errors.clear();
    nodes.clear();
    lastValue = JsonValue();
    commentsBefore.clear();
    begin = end = current = lastValueEnd = nullptr;
    return successful;
}

// ---- tokens ----

bool JsonReaderInternal::readToken(Token& token)
{
    // Cuts one token and leaves current behind it. Except at the end of the text, a call consumes
    // at least one character, which is what lets the skipping loop in recoverFromError finish.
    skipSpaces();
    token.start = current;
    const char c = getNextChar();
    bool ok = true;
    switch (c) {
        case '{': token.type = JsonReader::tokenObjectBegin; break;
        case '}': token.type = JsonReader::tokenObjectEnd; break;
        case '[': token.type = JsonReader::tokenArrayBegin; break;
        case ']': token.type = JsonReader::tokenArrayEnd; break;
        case '"':
        case '\'':
            // A single-quoted token also ends at the next unescaped double quote.
            token.type = JsonReader::tokenString;
            ok = readString('"');
            break;
        case '/':
            token.type = JsonReader::tokenComment;
            ok = readComment();
            break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
        case '-':
            token.type = JsonReader::tokenNumber;
            readNumber();
            break;
        case 't':
            token.type = JsonReader::tokenTrue;
            // The first letter is already consumed, so only the rest is compared; the same holds
            // for false and null.
            ok = match("rue", 3);
            break;
        case 'f':
            token.type = JsonReader::tokenFalse;
            ok = match("alse", 4);
            break;
        case 'n':
            token.type = JsonReader::tokenNull;
            ok = match("ull", 3);
            break;
        case ',': token.type = JsonReader::tokenArraySeparator; break;
        case ':': token.type = JsonReader::tokenMemberSeparator; break;
        // getNextChar returns 0 at the end of the text, and a zero byte inside the text gives the
        // same token.
        case 0: token.type = JsonReader::tokenEndOfStream; break;
        default: ok = false; break;
    }
    if (!ok) token.type = JsonReader::tokenError;
    token.end = current;
    return ok;
}

void JsonReaderInternal::skipSpaces()
{
    while (current != end) {
        const char c = *current;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++current;
    }
}

// Returns with the first token that is not a comment or, when comments are not allowed, with the
// next token whatever it is. An unterminated comment has the type tokenError, so it ends the loop
// too.
void JsonReaderInternal::skipCommentTokens(Token& token)
{
    if (features.commentsAllowed) {
        do {
            readToken(token);
        } while (token.type == JsonReader::tokenComment);
    } else {
        readToken(token);
    }
}

bool JsonReaderInternal::match(const char* pattern, int length)
{
    // Checked first so that memcmp does not read past the end of the text.
    if (end - current < length) return false;
    if (std::memcmp(current, pattern, static_cast<size_t>(length)) != 0) return false;
    current += length;
    return true;
}

char JsonReaderInternal::getNextChar()
{
    if (current == end) return 0;
    return *current++;
}

bool JsonReaderInternal::readString(char quote)
{
    const char* p = current;
    while (p != end) {
        const char c = *p++;
        if (c == quote) {
            current = p;
            return true;
        }
        // A backslash always takes the next character with it.
        if (c == '\\') {
            if (p == end) break;
            ++p;
        }
    }
    // Without a closing quote the rest of the text is used up, so the next token is the end of the
    // stream.
    current = end;
    return false;
}

// Takes the longest run of characters that can occur in a number, in any order. 1-2.3 thus becomes
// one token, which decodeNumber then refuses as a whole and quotes in its message.
void JsonReaderInternal::readNumber()
{
    while (current != end) {
        const char c = *current;
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
        ++current;
    }
}

bool JsonReaderInternal::readComment()
{
    // readToken has already consumed the first slash, so the comment starts one character back.
    const char* commentBegin = current - 1;
    const char c = getNextChar();
    bool successful = false;
    if (c == '*') {
        successful = readCStyleComment();
    } else if (c == '/') {
        successful = readCppStyleComment();
    }
    if (!successful) return false;

    if (collectComments) {
        JsonValue::CommentPlacement placement = JsonValue::commentBefore;
        // In "[1, // one" the value ends behind the 1 and no line break comes before the comment,
        // so the comment counts as on the same line despite the comma.
        if (lastValueEnd != nullptr && !containsNewLine(lastValueEnd, commentBegin)) {
            if (c != '*' || !containsNewLine(commentBegin, current)) placement = JsonValue::commentAfterOnSameLine;
        }
        addComment(commentBegin, current, placement);
    }
    return true;
}

bool JsonReaderInternal::readCStyleComment()
{
    // Ends at the first "*/" after the opening "/*".
    while (end - current >= 2) {
        if (current[0] == '*' && current[1] == '/') {
            current += 2;
            return true;
        }
        ++current;
    }
    current = end;
    return false;
}

bool JsonReaderInternal::readCppStyleComment()
{
    // The line break that ends it belongs to it.
    while (current != end) {
        const char c = *current++;
        if (c == '\r' || c == '\n') break;
    }
    return true;
}

bool JsonReaderInternal::containsNewLine(const char* b, const char* e)
{
    for (; b < e; ++b) {
        if (*b == '\n' || *b == '\r') return true;
    }
    return false;
}

void JsonReaderInternal::addComment(const char* b, const char* e, JsonValue::CommentPlacement placement)
{
    if (placement == JsonValue::commentAfterOnSameLine) {
        lastValue.setComment(StringEx::utf82string(std::string(b, e)), placement);
        return;
    }
    if (!commentsBefore.empty()) commentsBefore += '\n';
    commentsBefore.append(b, e);
}

// ---- values ----

bool JsonReaderInternal::readValue()
{
    // Reads one value into currentValue(), which the caller has pushed, and attaches the comments
    // in front of it. The slot holds data on return even after an error, so the tree is left
    // without unset slots.
    Token token;
    skipCommentTokens(token);

    std::string before;
    // Taken out before the children are read; otherwise comments inside an array would be appended
    // to those in front of it.
    if (collectComments && !commentsBefore.empty()) before.swap(commentsBefore);

    bool successful = true;
    bool read = true;
    switch (token.type) {
        case JsonReader::tokenObjectBegin:
        case JsonReader::tokenArrayBegin:
            // The check comes before the increment, so 1000 nested containers are accepted and the
            // 1001st is refused.
            if (depth >= kMaxDepth) {
                addError("Syntax error: nesting too deep (more than 1000 levels).", token);
                successful = false;
                read = false;
                break;
            }
            ++depth;
            successful = token.type == JsonReader::tokenObjectBegin ? readObject() : readArray();
            --depth;
            break;
        case JsonReader::tokenNumber: successful = decodeNumber(token); break;
        case JsonReader::tokenString: successful = decodeString(token); break;
        case JsonReader::tokenTrue: setScalar(JsonValue::booleanValue, sharedBool(true)); break;
        case JsonReader::tokenFalse: setScalar(JsonValue::booleanValue, sharedBool(false)); break;
        // A null has no value to store, so resetting the slot to this kind is enough.
        case JsonReader::tokenNull: setContainer(JsonValue::nullValue); break;
        default:
            addError(kSyntaxError, token);
            successful = false;
            read = false;
            break;
    }

    // A slot made for this value holds no data yet when decoding failed.
    JsonValue& slot = currentValue();
    if (!JsonValueAccess::shared(slot)) resetSlot(slot, JsonValue::nullValue);
    if (!before.empty()) slot.setComment(StringEx::utf82string(before), JsonValue::commentBefore);

    if (read && collectComments) {
        // current now lies behind the whole value, so a comment after a closing bracket is
        // measured from that bracket.
        lastValueEnd = current;
        lastValue = slot;
    }
    return successful;
}

bool JsonReaderInternal::readObject()
{
    // Must come before members is taken: it may give the slot a new data object, and the reference
    // would then point into the old one.
    setContainer(JsonValue::objectValue);
    // Members are added straight to the map: nobody else sees the object yet.
    JsonValue::Object& members = JsonValueAccess::data(currentValue())->members();

    Token tokenName;
    std::string name;
    bool first = true;
    // One pass reads a name, a colon, a value and a separator. Success returns from inside the
    // loop; a failed readToken or a break leads to the error below it.
    while (readToken(tokenName)) {
        bool initialTokenOk = true;
        while (tokenName.type == JsonReader::tokenComment && initialTokenOk) initialTokenOk = readToken(tokenName);
        if (!initialTokenOk) break;
        // Only the empty object ends here: a "}" after a separator is an error.
        if (tokenName.type == JsonReader::tokenObjectEnd && first) return true;
        if (tokenName.type != JsonReader::tokenString) break;
        first = false;

        // The decoder appends when the name contains an escape, so the previous name has to go
        // first.
        name.clear();
        if (!decodeString(tokenName, name)) return recoverFromError(JsonReader::tokenObjectEnd);

        Token colon;
        if (!readToken(colon) || colon.type != JsonReader::tokenMemberSeparator) {
            return addErrorAndRecover("Missing ':' after object member name", colon, JsonReader::tokenObjectEnd);
        }

        // The empty name is a name like any other.
        JsonValue::Object::iterator it = members.lower_bound(name);
        // lower_bound also gives the place for the insertion, so a new name costs one search. A
        // repeated name reuses its slot: {"a":1,"a":2} ends with a as 2.
        if (it == members.end() || it->first != name) it = members.emplace_hint(it, name, JsonValueAccess::unset());
        nodes.push_back(&it->second);
        const bool ok = readValue();
        nodes.pop_back();
        // The failed value has already recorded its error, so only the skipping is left to do.
        if (!ok) return recoverFromError(JsonReader::tokenObjectEnd);

        Token comma;
        if (!readToken(comma) ||
            (comma.type != JsonReader::tokenObjectEnd && comma.type != JsonReader::tokenArraySeparator &&
             comma.type != JsonReader::tokenComment)) {
            return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, JsonReader::tokenObjectEnd);
        }
        bool finalizeTokenOk = true;
        while (comma.type == JsonReader::tokenComment && finalizeTokenOk) finalizeTokenOk = readToken(comma);
        if (comma.type == JsonReader::tokenObjectEnd) return true;
    }
    return addErrorAndRecover("Missing '}' or object member name", tokenName, JsonReader::tokenObjectEnd);
}

bool JsonReaderInternal::readArray()
{
    setContainer(JsonValue::arrayValue);
    JsonValue::Array& elements = JsonValueAccess::data(currentValue())->elements();

    // Peeks for the closing bracket so that an empty array returns before any slot is made. There
    // is no such test after a comma, so [1,] fails in readValue, which finds a bracket where a
    // value is due.
    skipSpaces();
    if (current != end && *current == ']') {
        Token endArray;
        readToken(endArray);
        return true;
    }

    // Most arrays are short: one allocation instead of three growth steps.
    elements.reserve(4);
    for (;;) {
        // Elements never move while their value is read: the vector only
        // grows between elements.
        elements.push_back(JsonValueAccess::unset());
        nodes.push_back(&elements.back());
        bool ok = readValue();
        nodes.pop_back();
        if (!ok) return recoverFromError(JsonReader::tokenArrayEnd);

        Token token;
        ok = readToken(token);
        while (token.type == JsonReader::tokenComment && ok) ok = readToken(token);
        const bool badTokenType =
            token.type != JsonReader::tokenArraySeparator && token.type != JsonReader::tokenArrayEnd;
        if (!ok || badTokenType) {
            return addErrorAndRecover("Missing ',' or ']' in array declaration", token, JsonReader::tokenArrayEnd);
        }
        if (token.type == JsonReader::tokenArrayEnd) break;
    }
    return true;
}

// ---- numbers ----

namespace {

// Whether [p, end) is one whole number as JSON writes it:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(const char* p, const char* end)
{
    // Steps over a run of digits and tells whether there was at least one. It moves the outer p,
    // which is captured by reference.
    auto digits = [&p, end]() {
        const char* start = p;
        while (p != end && *p >= '0' && *p <= '9') ++p;
        return p != start;
    };
    if (p != end && *p == '-') ++p;
    // After a leading zero no further digit is taken, so 01 stops at the 1 and fails the final
    // test for the end.
    if (p != end && *p == '0') {
        ++p;
    } else if (!digits()) {
        return false;
    }
    if (p != end && *p == '.') {
        ++p;
        if (!digits()) return false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    return p == end;
}

}  // namespace

// Stores a whole number as int or unsigned int while it stays under the threshold below, and
// otherwise hands it to decodeDouble. The grammar is checked first because readNumber accepts
// loose runs such as 1e+-.
bool JsonReaderInternal::decodeNumber(const Token& token)
{
    if (!isJsonNumber(token.start, token.end)) {
        return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
    }
    const char* p = token.start;
    for (; p != token.end; ++p) {
        const char c = *p;
        // The spelling decides, not the amount: 1e2 gets the kind realValue although it is a whole
        // number.
        if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && p != token.start)) {
            return decodeDouble(token);
        }
    }

    p = token.start;
    const bool negative = *p == '-';
    if (negative) ++p;
    // Negated in 64 bits, because the negative of smallestInt does not fit an int.
    const uint32_t threshold = negative ? static_cast<uint32_t>(-(int64_t)smallestInt / 10) : largestUnsigned / 10;
    uint32_t value = 0;
    for (; p != token.end; ++p) {
        const char c = *p;
        if (c < '0' || c > '9') {
            return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
        }
        // Tested before the digit is added, so value * 10 + 9 cannot overflow. Without a sign the
        // threshold is 429496729: 4294967289 has reached only 429496728 after nine digits and
        // stays an integer, while 4294967290 has reached the threshold and becomes a double. With
        // a minus the threshold is 214748364, so -2147483639 is the lowest number kept as an
        // integer.
        if (value >= threshold) return decodeDouble(token);
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }

    if (value < static_cast<uint32_t>(kSharedInts) && !negative) {
        setScalar(JsonValue::intValue, sharedInt(static_cast<int>(value)));
    } else if (negative) {
        // The threshold keeps value at or below 2147483639 here, so neither the cast nor the
        // negation can overflow.
        setScalar(JsonValue::intValue, Value(-static_cast<int>(value)));
    } else if (value <= static_cast<uint32_t>(largestInt)) {
        setScalar(JsonValue::intValue, Value(static_cast<int>(value)));
    } else {
        // From 2147483648 on, only the unsigned type can hold the number. The kind is still
        // intValue, while the held Value is an unsigned int.
        setScalar(JsonValue::intValue, Value(static_cast<unsigned int>(value)));
    }
    return true;
}

// Also receives whole numbers that are too large for the integer path, so 12345678901 ends up as
// realValue.
bool JsonReaderInternal::decodeDouble(const Token& token)
{
    double value = 0;
    if (!jsonParseDouble(token.start, token.end, value)) {
        return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
    }
    setScalar(JsonValue::realValue, Value(value));
    return true;
}

// ---- strings ----

bool JsonReaderInternal::decodeString(const Token& token)
{
    // One buffer for all strings of a parse: Value keeps its own copy.
    decodedText.clear();
    if (!decodeString(token, decodedText)) return false;
    setScalar(JsonValue::stringValue, Value(decodedText));
    return true;
}

// Without a backslash the text between the quotes is taken over in one copy. Otherwise plain runs
// and escapes are appended in turn, so decoded must come in empty. The token holds both quotes, as
// readString fails without the closing one, so cur cannot start beyond stop.
bool JsonReaderInternal::decodeString(const Token& token, std::string& decoded)
{
    const char* cur = token.start + 1;   // after the opening quote
    const char* const stop = token.end - 1;  // the closing quote

    const char* slash = static_cast<const char*>(std::memchr(cur, '\\', static_cast<size_t>(stop - cur)));
    if (slash == nullptr) {
        decoded.assign(cur, stop);
        return true;
    }
    decoded.reserve(static_cast<size_t>(stop - cur));
    while (cur != stop) {
        // Copy up to the next escape in one go.
        const char* run = cur;
        while (cur != stop && *cur != '\\') ++cur;
        decoded.append(run, cur);
        if (cur == stop) break;

        ++cur;  // the backslash
        if (cur == stop) return addError("Empty escape sequence in std::string", token, cur);
        const char escape = *cur++;
        switch (escape) {
            case '"': decoded += '"'; break;
            case '/': decoded += '/'; break;
            case '\\': decoded += '\\'; break;
            case 'b': decoded += '\b'; break;
            case 'f': decoded += '\f'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case 'u': {
                unsigned int unicode = 0;
                // cur is passed by reference and comes back behind the four digits, or behind the
                // second escape of a surrogate pair.
                if (!decodeUnicodeCodePoint(token, cur, stop, unicode)) return false;
                codePointToUTF8(decoded, unicode);
                break;
            }
            default: return addError("Bad escape sequence in std::string", token, cur);
        }
    }
    return true;
}

bool JsonReaderInternal::decodeUnicodeCodePoint(const Token& token, const char*& cur, const char* stop,
                                                unsigned int& unicode)
{
    if (!decodeUnicodeEscapeSequence(token, cur, stop, unicode)) return false;
    // Surrogates come in pairs, high then low; a lone half names no
    // character and is refused rather than turned into another one.
    if (unicode >= 0xDC00 && unicode <= 0xDFFF) {
        return addError("unpaired low surrogate in unicode escape sequence.", token, cur);
    }
    if (unicode >= 0xD800 && unicode <= 0xDBFF) {
        // Six characters are a backslash, a u and four digits. With that many left, the two reads
        // below stay inside the string.
        if (stop - cur < 6) {
            return addError("additional six characters expected to parse unicode surrogate pair.", token, cur);
        }
        if (*(cur++) == '\\' && *(cur++) == 'u') {
            unsigned int surrogatePair = 0;
            if (!decodeUnicodeEscapeSequence(token, cur, stop, surrogatePair)) return false;
            if (surrogatePair < 0xDC00 || surrogatePair > 0xDFFF) {
                return addError("expecting a low surrogate as the second half of a unicode surrogate pair", token,
                                cur);
            }
            unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (surrogatePair & 0x3FF);
        } else {
            return addError("expecting another \\u token to begin the second half of a unicode surrogate pair",
                            token, cur);
        }
    }
    return true;
}

bool JsonReaderInternal::decodeUnicodeEscapeSequence(const Token& token, const char*& cur, const char* stop,
                                                     unsigned int& unicode)
{
    if (stop - cur < 4) {
        return addError("Bad unicode escape sequence in std::string: four digits expected.", token, cur);
    }
    unicode = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *cur++;
        // Moves the earlier digits up by four bits: 00e9 gives 0, 0, 14 and then 14 * 16 + 9 =
        // 233.
        unicode *= 16;
        if (c >= '0' && c <= '9') {
            unicode += static_cast<unsigned int>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            unicode += static_cast<unsigned int>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            unicode += static_cast<unsigned int>(c - 'A' + 10);
        } else {
            return addError("Bad unicode escape sequence in std::string: hexadecimal digit expected.", token, cur);
        }
    }
    return true;
}

// Splits cp into groups of six bits from the low end, with a lead byte that tells the length:
// 0x20AC becomes E2 82 AC, and 0x1F600 becomes F0 9F 98 80. A number above 0x10FFFF adds nothing,
// but a surrogate pair cannot exceed that limit.
void JsonReaderInternal::codePointToUTF8(std::string& out, unsigned int cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- errors ----

bool JsonReaderInternal::addError(const std::string& message, const Token& token, const char* extra)
{
    // The result is always false, so a caller can record an error and fail in one return
    // statement. The token and extra keep pointers into the text, not copies of it.
    FmtErrorInfo info;
    info.token = token;
    info.message = message;
    info.extra = extra;
    errors.push_back(info);
    return false;
}

bool JsonReaderInternal::addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntil)
{
    addError(message, token);
    return recoverFromError(skipUntil);
}

// Drops tokens up to the first one of the given type or the end of the text. It returns false so
// that the calling container fails as well.
bool JsonReaderInternal::recoverFromError(TokenType skipUntil)
{
    const size_t errorCount = errors.size();
    Token skip;
    for (;;) {
        readToken(skip);
        if (skip.type == skipUntil || skip.type == JsonReader::tokenEndOfStream) break;
    }
    errors.resize(errorCount);
    return false;
}

void JsonReaderInternal::getLocationLineAndColumn(const char* location, int& line, int& column) const
{
    const char* cur = begin;
    const char* lastLineStart = cur;
    line = 0;
    while (cur < location && cur != end) {
        const char c = *cur++;
        if (c == '\r') {
            // A carriage return and the line feed behind it are one line break; without this step
            // they would count as two.
            if (cur < location && *cur == '\n') ++cur;
            lastLineStart = cur;
            ++line;
        } else if (c == '\n') {
            lastLineStart = cur;
            ++line;
        }
    }
    column = static_cast<int>(location - lastLineStart) + 1;
    ++line;
}

std::string JsonReaderInternal::getLocationLineAndColumn(const char* location) const
{
    int line = 0;
    int column = 0;
    getLocationLineAndColumn(location, line, column);
    // Two 32-bit numbers take at most 11 characters each, so together with the fixed words the
    // text stays well below 64.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "Line %d, Column %d", line, column);
    return buffer;
}

// Makes two lines per error, the place where its token starts and the message. An error with an
// extra position gets a third line for the spot inside the token, such as a bad escape in a long
// string.
std::string JsonReaderInternal::formatErrors() const
{
    std::string text;
    for (std::deque<FmtErrorInfo>::const_iterator it = errors.begin(); it != errors.end(); ++it) {
        text += "* " + getLocationLineAndColumn(it->token.start) + "\n";
        text += "  " + StringEx::ansi2string(it->message) + "\n";
        if (it->extra != nullptr) text += "See " + getLocationLineAndColumn(it->extra) + " for detail.\n";
    }
    return text;
}

JsonReader::JsonReader() : internal(new JsonReaderInternal()) {}

JsonReader::~JsonReader()
{
    delete internal;
}

bool JsonReader::parse(const char* begin, const char* end, JsonValue& root, bool collectComments)
{
    // A null or reversed range becomes an empty one, which then fails with the syntax error for a
    // missing value.
    if (begin == nullptr || end < begin) end = begin;
    return internal->parse(begin, end, root, collectComments);
}

ErrorInfo JsonReader::parse(const char* text, int length, JsonValue& root, bool collectComments)
{
    // A null text forces the length to 0, so the pointer sum below stays null and the other
    // overload sees an empty range.
    if (text == nullptr || length < 0) length = 0;
    if (parse(text, text + length, root, collectComments)) return ErrorInfo();
    return ErrorInfo(Error_Code_Fail, getFormatedErrorMessages());
}

// The text stays available until the next parse on this reader. It is empty before the first parse
// and after a successful one.
std::string JsonReader::getFormatedErrorMessages() const
{
    return internal->formatted;
}

}  // namespace Base
}  // namespace Public
