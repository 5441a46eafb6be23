#include "Socket/HTTPBuilder.h"

#include "Base/PrintLog.h"
#include "Base/AsciiCase.h"
#include "Base/StringEx.h"
#include "Base/ValueText.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;
using Public::Base::ValueText;

namespace {

bool isLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool holdsLineBreak(const std::string& text)
{
    for (char c : text) {
        if (isLineBreak(c)) return true;
    }
    return false;
}

bool isTokenByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || Public::Base::asciiLower((char)c) != Public::Base::asciiUpper((char)c) ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& text)
{
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!isTokenByte(c)) return false;
    }
    return true;
}

std::string encodeControlsAndBlanks(const std::string& target)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0x0f];
        } else {
            out += (char)c;
        }
    }
    return out;
}

// One line of the head: the pieces, then CRLF, grown once. Returns where
// the line starts in text.
size_t appendLine(std::string& text, std::initializer_list<std::string_view> pieces)
{
    size_t length = 2;
    for (std::string_view piece : pieces) length += piece.size();
    const size_t start = text.size();
    text.resize(start + length);
    char* out = &text[start];
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        ::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
    out[0] = '\r';
    out[1] = '\n';
    return start;
}

void upperInPlace(std::string& text, size_t start, size_t length)
{
    for (size_t i = start; i < start + length; ++i) text[i] = Public::Base::asciiUpper(text[i]);
}

std::string targetOf(const HTTPHeader& head, bool httpFamily)
{
    std::string target = httpFamily ? head.url.getPath(true) : head.url.href(false);
    size_t end = target.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    target.resize(end + 1);
    return encodeControlsAndBlanks(target);
}

// A URL that was never set still reports its default scheme; only a URL
// with a host and a scheme names the protocol.
std::string protocolOf(const HTTPHeader& head)
{
    if (!head.protocol.empty()) return head.protocol;
    if (!head.url.getHostname().empty()) {
        std::string scheme = head.url.getProtocol(false);
        if (!scheme.empty()) return scheme;
    }
    return "HTTP";
}

// The protocol word of the start line: "http" for the whole HTTP family.
std::string_view familyOf(const std::string& protocol)
{
    if (StringEx::iequals(protocol, "https", 5) || StringEx::iequals(protocol, "wss", 3) ||
        StringEx::iequals(protocol, "ws", 2)) {
        return "http";
    }
    return protocol;
}

bool isHttpWord(std::string_view word) { return StringEx::iequals(word.data(), word.size(), "http", 4); }

// What a field writes: its first non-empty value, read in place when it is
// text; null when nothing (an empty text ends the field too).
const std::string* fieldText(const HeaderInfo& info, std::string& scratch)
{
    for (const Value& value : info.values) {
        if (value.empty()) continue;
        if (value.type() == Value::Type_String) {
            const std::string& held = ValueText::held(value);
            return held.empty() ? nullptr : &held;
        }
        scratch = value.toString();
        return scratch.empty() ? nullptr : &scratch;
    }
    return nullptr;
}

}  // namespace

std::string HTTPBuilder::requestTarget(const HTTPHeader& head)
{
    const std::string protocol = protocolOf(head);
    return targetOf(head, isHttpWord(familyOf(protocol)));
}

std::string HTTPBuilder::build(bool isRequest, HTTPHeader& head)
{
    std::string text;
    // Most heads fit: appended without growing.
    text.reserve(512);
    build(isRequest, head, text);
    return text;
}

bool HTTPBuilder::build(bool isRequest, HTTPHeader& head, std::string& text)
{
    if (head.protocol.empty()) head.protocol = protocolOf(head);
    const std::string_view word = familyOf(head.protocol);
    const bool httpFamily = isHttpWord(word);
    if (httpFamily) {
        head.version = "1.1";
    } else if (StringEx::iequals(word.data(), word.size(), "rtsp", 4)) {
        head.version = "1.0";
    }

    if (isRequest) {
        if (!isToken(head.method)) {
            logwarn("HTTP head not built: the method \"%s\" is not a token", Value(encodeControlsAndBlanks(head.method)));
            return false;
        }
        const std::string target = targetOf(head, httpFamily);
        const size_t start = appendLine(text, {head.method, " ", target, " ", word, "/", head.version});
        upperInPlace(text, start, head.method.size());
        upperInPlace(text, start + head.method.size() + 1 + target.size() + 1, word.size());
    } else {
        char code[16];
        const std::string_view number(code, std::to_chars(code, code + sizeof(code), head.statuscode).ptr - code);
        std::string cleaned;
        std::string_view reason = "OK";
        if (head.statuscode != 200) {
            reason = head.statusmsg;
            if (holdsLineBreak(head.statusmsg)) {
                for (char c : head.statusmsg) {
                    if (!isLineBreak(c)) cleaned += c;
                }
                reason = cleaned;
            }
        }
        const size_t start = appendLine(text, {word, "/", head.version, " ", number, " ", reason});
        upperInPlace(text, start, word.size());
    }

    std::string scratch;
    for (const auto& field : head.headers) {
        const HeaderInfo& info = field.second;
        const std::string* valueText = fieldText(info, scratch);
        if (valueText == nullptr) continue;
        if (holdsLineBreak(info.name) || holdsLineBreak(*valueText)) {
            logwarn("HTTP header field \"%s\" left out: its name or value holds CR, LF or NUL",
                    Value(encodeControlsAndBlanks(info.name)));
            continue;
        }
        appendLine(text, {info.name, ": ", *valueText});
    }
    text += "\r\n";
    return true;
}

}  // namespace Network
}  // namespace Public
