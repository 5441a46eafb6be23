#include "Socket/HTTPBuilder.h"

#include "Base/PrintLog.h"
#include "Base/StringEx.h"

#include <cstdio>
#include <cstring>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;

namespace {

bool holdsLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool isToken(const std::string& text)
{
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr) continue;
        return false;
    }
    return true;
}

std::string encodeControlsAndBlanks(const std::string& target)
{
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) {
            char escaped[4];
            snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string withoutLineBreaks(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    return out;
}

std::string targetOf(const HTTPHeader& head, bool httpFamily)
{
    std::string target = httpFamily ? head.url.getPath(true) : head.url.href(false);
    size_t end = target.find_last_not_of('/');
    target = end == std::string::npos ? std::string("/") : target.substr(0, end + 1);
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
std::string familyOf(const std::string& protocol)
{
    if (StringEx::iequals(protocol, "https") || StringEx::iequals(protocol, "wss") || StringEx::iequals(protocol, "ws")) {
        return "http";
    }
    return protocol;
}

}  // namespace

std::string HTTPBuilder::requestTarget(const HTTPHeader& head)
{
    return targetOf(head, StringEx::iequals(familyOf(protocolOf(head)), "http"));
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
    head.protocol = protocolOf(head);
    std::string word = familyOf(head.protocol);
    bool httpFamily = StringEx::iequals(word, "http");
    if (httpFamily) {
        head.version = "1.1";
    } else if (StringEx::iequals(word, "rtsp")) {
        head.version = "1.0";
    }
    word = StringEx::toupper(word);

    if (isRequest) {
        if (!isToken(head.method)) {
            logwarn("HTTP head not built: the method \"%s\" is not a token", Value(encodeControlsAndBlanks(head.method)));
            return false;
        }
        text.append(StringEx::toupper(head.method)).append(" ").append(targetOf(head, httpFamily)).append(" ");
        text.append(word).append("/").append(head.version).append("\r\n");
    } else {
        text.append(word).append("/").append(head.version).append(" ").append(std::to_string(head.statuscode));
        text.append(" ");
        if (head.statuscode == 200) {
            text.append("OK");
        } else {
            text.append(withoutLineBreaks(head.statusmsg));
        }
        text.append("\r\n");
    }

    for (const auto& field : head.headers) {
        const HeaderInfo& info = field.second;
        for (const Value& value : info.values) {
            if (value.empty()) continue;
            std::string valueText = value.toString();
            if (valueText.empty()) break;
            if (holdsLineBreak(info.name) || holdsLineBreak(valueText)) {
                logwarn("HTTP header field \"%s\" left out: its name or value holds CR, LF or NUL",
                        Value(encodeControlsAndBlanks(info.name)));
                break;
            }
            text.append(info.name).append(": ").append(valueText).append("\r\n");
            break;
        }
    }
    text += "\r\n";
    return true;
}

}  // namespace Network
}  // namespace Public
