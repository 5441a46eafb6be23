#include "Socket/HTTPBuilder.h"

#include "Base/PrintLog.h"
#include "Base/AsciiCase.h"
#include "Base/StringEx.h"
#include "Base/ValueText.h"

#include <charconv>
#include <cstring>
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

void appendUpper(std::string& text, const char* word, size_t length)
{
    for (size_t i = 0; i < length; ++i) text += Public::Base::asciiUpper(word[i]);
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
        appendUpper(text, head.method.data(), head.method.size());
        text += ' ';
        text.append(targetOf(head, httpFamily)).append(" ");
        appendUpper(text, word.data(), word.size());
        text.append("/").append(head.version).append("\r\n");
    } else {
        appendUpper(text, word.data(), word.size());
        text.append("/").append(head.version).append(" ");
        char code[16];
        text.append(code, std::to_chars(code, code + sizeof(code), head.statuscode).ptr);
        text += ' ';
        if (head.statuscode == 200) {
            text.append("OK");
        } else {
            for (char c : head.statusmsg) {
                if (!isLineBreak(c)) text += c;
            }
        }
        text.append("\r\n");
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
        text.append(info.name).append(": ").append(*valueText).append("\r\n");
    }
    text += "\r\n";
    return true;
}

}  // namespace Network
}  // namespace Public
