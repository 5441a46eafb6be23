#include "Base/XML.h"
#include "xml/XMLReference.h"

#include <cstring>

namespace Public {
namespace Base {

namespace {

// The byte classes of RapidXML's own tables.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(char c) { return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?'; }

bool isAttributeNameChar(char c)
{
    return c != '\0' && !isSpace(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!';
}

// A zero-terminated text read up to its end: no reference runs past the zero.
bool startsReference(const char* p) { return startsXmlReference(p, static_cast<size_t>(-1), 0); }

void skipSpaces(const char*& p)
{
    while (isSpace(*p)) ++p;
}

// Moves p past the marker; false when the text ends first.
bool skipPast(const char*& p, const char* marker)
{
    const char* found = strstr(p, marker);
    if (found == nullptr) return false;
    p = found + strlen(marker);
    return true;
}

// A DOCTYPE after "<!DOCTYPE ": up to its ">", with a bracketed internal
// subset that may nest brackets.
bool skipDoctype(const char*& p)
{
    while (*p != '>') {
        if (*p == '\0') return false;
        if (*p == '[') {
            int brackets = 1;
            ++p;
            while (brackets > 0) {
                if (*p == '\0') return false;
                if (*p == '[') ++brackets;
                if (*p == ']') --brackets;
                ++p;
            }
        } else {
            ++p;
        }
    }
    ++p;
    return true;
}

}  // namespace

// Walks the text step by step as RapidXML reads it, so that names holding
// quotes or other odd bytes cannot put the walk out of step with the parser.
// Where the parser stops on a syntax error the walk stops too and leaves the
// verdict to the parser.
bool xmlMarkupAcceptable(const char* text, int maxDepth)
{
    const char* p = text;
    // RapidXML skips one byte order mark at the start; a walk that stopped
    // there would leave a whole document unchecked.
    if (strncmp(p, kByteOrderMark, 3) == 0) p += 3;
    int depth = 0;
    for (;;) {
        if (depth == 0) {
            skipSpaces(p);
            if (*p != '<') return true;
        } else {
            // Element text: RapidXML ends it at the next "<"; like that "<",
            // an "&" that starts no reference and a "]]>" are not
            // well-formed here (the text is kept as written, so the writer
            // would have to escape them and they would read back escaped).
            while (*p != '<' && *p != '\0') {
                if (*p == '&' && !startsReference(p)) return false;
                if (*p == ']' && p[1] == ']' && p[2] == '>') return false;
                ++p;
            }
            if (*p == '\0') return true;
        }
        ++p;  // the '<'

        if (*p == '/') {
            if (depth == 0) return true;
            ++p;
            while (isNameChar(*p)) ++p;
            skipSpaces(p);
            if (*p != '>') return true;
            ++p;
            --depth;
            continue;
        }
        if (*p == '?') {
            if (!skipPast(++p, "?>")) return true;
            continue;
        }
        if (*p == '!') {
            bool closed = false;
            if (strncmp(p, "!--", 3) == 0) {
                p += 3;
                closed = skipPast(p, "-->");
            } else if (strncmp(p, "![CDATA[", 8) == 0) {
                p += 8;
                closed = skipPast(p, "]]>");
            } else if (strncmp(p, "!DOCTYPE", 8) == 0 && isSpace(p[8])) {
                p += 9;
                closed = skipDoctype(p);
            } else {
                ++p;
                closed = skipPast(p, ">");
            }
            if (!closed) return true;
            continue;
        }

        // An element: name, attributes, then ">" (content follows) or "/>".
        const char* name = p;
        while (isNameChar(*p)) ++p;
        if (p == name) return true;
        skipSpaces(p);
        while (isAttributeNameChar(*p)) {
            while (isAttributeNameChar(*p)) ++p;
            skipSpaces(p);
            if (*p != '=') return true;
            ++p;
            skipSpaces(p);
            const char quote = *p;
            if (quote != '"' && quote != '\'') return true;
            ++p;
            while (*p != quote && *p != '\0') {
                // XML does not allow a raw "<" in an attribute value, nor an
                // "&" that starts no reference.
                if (*p == '<') return false;
                if (*p == '&' && !startsReference(p)) return false;
                ++p;
            }
            if (*p == '\0') return true;
            ++p;
            skipSpaces(p);
        }
        if (*p == '>') {
            if (++depth > maxDepth) return false;
            ++p;
        } else if (*p == '/' && p[1] == '>') {
            p += 2;
        } else {
            return true;
        }
    }
}

}  // namespace Base
}  // namespace Public
