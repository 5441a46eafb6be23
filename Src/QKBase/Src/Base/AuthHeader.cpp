/*
 * Splits the text of an authentication header into challenges and writes values back as quoted
 * strings. parseAuthHeader moves one Reader over the text: it takes a scheme, tries what follows
 * as a token68, and if that fails lets readParams start from the same place. That retry depends on
 * a failed read putting the cursor back. readParams looks one token past a comma, because the same
 * comma separates parameters and whole challenges.
 */
#include "AuthHeader.h"

#include "Base/StringEx.h"

#include <cstring>

namespace Public {
namespace Base {
namespace {

bool isTokenChar(char c)
{
    // strchr also finds the terminating NUL of its list, so without the test for it a NUL byte
    // would count as a token character.
    return StringEx::ascii_isalnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken68Char(char c)
{
    return StringEx::ascii_isalnum(c) || (c != '\0' && std::strchr("-._~+/", c) != nullptr);
}

// A cursor over the header text; every reader leaves it unmoved on failure.
class Reader {
public:
    explicit Reader(const std::string& text) : text(text) {}

    bool atEnd() const { return at >= text.size(); }
    // NUL stands for the end but may also be a real byte of the text; atEnd tells the two apart.
    char peek() const { return atEnd() ? '\0' : text[at]; }
    size_t position() const { return at; }
    void rewind(size_t to) { at = to; }

    void skipSpace()
    {
        while (!atEnd() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }

    // Spaces and the empty list elements a list may carry.
    void skipSpaceAndCommas()
    {
        while (!atEnd() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',')) ++at;
    }

    std::string token()
    {
        const size_t start = at;
        while (!atEnd() && isTokenChar(text[at])) ++at;
        return text.substr(start, at - start);
    }

    // token68 that ends the challenge (followed by the end or a comma).
    bool token68(std::string& out)
    {
        const size_t start = at;
        while (!atEnd() && isToken68Char(text[at])) ++at;
        if (at == start) return false;
        while (!atEnd() && text[at] == '=') ++at;
        const size_t end = at;
        skipSpace();
        // With "abc==" the end follows, so it is a token68. With "realm=x" the scan stops at x,
        // the cursor goes back, and the text can be read as a parameter.
        if (atEnd() || peek() == ',') {
            out = text.substr(start, end - start);
            return true;
        }
        at = start;
        return false;
    }

    bool quotedString(std::string& out)
    {
        const size_t start = at;
        if (peek() != '"') return false;
        ++at;
        out.clear();
        while (!atEnd()) {
            char c = text[at++];
            if (c == '"') return true;
            if (c == '\\') {
                if (atEnd()) break;
                c = text[at++];
            }
            // Tested after the backslash is removed, so escaping a CR or LF does not let it
            // through.
            if (isControlByte(c)) break;
            out += c;
        }
        at = start;
        return false;
    }

private:
    // Held by reference, so the text must outlive the Reader.
    const std::string& text;
    size_t at = 0;
};

// name=value pairs up to the next challenge or the end.
bool readParams(Reader& reader, AuthChallenge& challenge)
{
    while (true) {
        reader.skipSpace();
        std::string name = reader.token();
        if (name.empty()) return false;
        reader.skipSpace();
        if (reader.peek() != '=') return false;
        // Used here to step forward, past the '='.
        reader.rewind(reader.position() + 1);
        reader.skipSpace();
        std::string value;
        if (reader.peek() == '"') {
            if (!reader.quotedString(value)) return false;
        } else {
            value = reader.token();
            if (value.empty()) return false;
        }
        if (value.size() > kAuthValueMaxLength) return false;
        name = StringEx::tolower(name);
        // The name is already in lower case, so "Realm" and "realm" collide here.
        if (challenge.param(name) != nullptr) return false;
        challenge.params.emplace_back(name, value);

        reader.skipSpace();
        if (reader.atEnd()) return true;
        if (reader.peek() != ',') return false;
        reader.skipSpaceAndCommas();
        if (reader.atEnd()) return true;
        // Another parameter, or the scheme of the next challenge.
        const size_t next = reader.position();
        reader.token();
        reader.skipSpace();
        const bool isParam = reader.peek() == '=';
        // In "Basic realm=x, Digest nonce=y" the token after the comma is Digest and no '='
        // follows it. The cursor returns to Digest, which parseAuthHeader then reads as a scheme.
        reader.rewind(next);
        if (!isParam) return true;
    }
}

}  // namespace

bool AuthChallenge::isScheme(const char* name) const
{
    return StringEx::iequals(scheme, name);
}

const std::string* AuthChallenge::param(const std::string& lowerName) const
{
    for (const auto& entry : params) {
        // The pointer leads into params and is void once that vector grows or is destroyed.
        if (entry.first == lowerName) return &entry.second;
    }
    return nullptr;
}

bool parseAuthHeader(const std::string& text, std::vector<AuthChallenge>& out)
{
    out.clear();
    if (text.size() > kAuthHeaderMaxLength) return false;
    Reader reader(text);
    while (true) {
        reader.skipSpaceAndCommas();
        if (reader.atEnd()) break;
        AuthChallenge challenge;
        challenge.scheme = reader.token();
        if (challenge.scheme.empty()) return false;
        const char after = reader.peek();
        if (after == ' ' || after == '\t') {
            reader.skipSpace();
            // The order matters: token68 restores the cursor when it fails, whereas readParams may
            // stop midway. A scheme followed by only spaces, or by spaces and a comma, is kept
            // without parameters.
            if (!reader.atEnd() && reader.peek() != ',' && !reader.token68(challenge.token68) &&
                !readParams(reader, challenge)) {
                return false;
            }
        } else if (after != ',' && after != '\0') {
            return false;
        } else if (after == '\0' && !reader.atEnd()) {
            // peek gave NUL with text still left, so this is a NUL byte in the header and not its
            // end.
            return false;
        }
        if (challenge.token68.size() > kAuthValueMaxLength) return false;
        out.push_back(std::move(challenge));
    }
    // Text that is empty or holds only spaces and commas has no challenge and is refused.
    return !out.empty();
}

bool isControlByte(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

bool hasControlByte(const std::string& text)
{
    for (char c : text) {
        if (isControlByte(c)) return true;
    }
    return false;
}

std::string quoteAuthValue(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        // The reverse of quotedString: a"b becomes "a\"b". Control bytes are copied as they are,
        // so hasControlByte has to be asked separately.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace Base
}  // namespace Public
