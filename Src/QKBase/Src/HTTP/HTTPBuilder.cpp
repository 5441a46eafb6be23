#include "Socket/HTTPBuilder.h"

#include "Base/PrintLog.h"
#include "Base/AsciiCase.h"
#include "Base/ValueText.h"
#include "HTTP/StartLineText.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::Value;
using Public::Base::ValueText;

namespace {

bool isLineBreak(char c)
{
    // One compare for every byte above CR.
    return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
}

bool holdsLineBreak(const char* text, size_t length)
{
    // Eight bytes at a time: only a word holding a byte below 14 (CR, LF,
    // NUL and the other low controls) is looked at byte by byte.
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t highBits = 0x8080808080808080ULL;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        ::memcpy(&word, text + at, 8);
        if (((word - ones * 14) & ~word & highBits) == 0) continue;
        for (size_t i = at; i < at + 8; ++i) {
            if (isLineBreak(text[i])) return true;
        }
    }
    for (; at < length; ++at) {
        if (isLineBreak(text[at])) return true;
    }
    return false;
}

bool holdsLineBreak(const std::string& text) { return holdsLineBreak(text.data(), text.size()); }

bool isToken(const std::string& text)
{
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!isTokenByte(c)) return false;
    }
    return true;
}

// Head text gathered on the stack and appended to its string in one piece
// (or a few for a head past the room), so a head costs one append.
class HeadText {
public:
    explicit HeadText(std::string& text) : text(text) {}

    void put(const char* data, size_t length)
    {
        if (length > sizeof(room) - used) {
            flush();
            if (length > sizeof(room)) {
                text.append(data, length);
                return;
            }
        }
        copy(room + used, data, length);
        used += length;
    }
    void put(std::string_view piece) { put(piece.data(), piece.size()); }
    void put(char c)
    {
        if (used == sizeof(room)) flush();
        room[used++] = c;
    }
    void putUpper(std::string_view piece)
    {
        for (char c : piece) put(Public::Base::asciiUpper(c));
    }
    void putLineEnd() { put("\r\n", 2); }
    void putNumber(int number)
    {
        if (sizeof(room) - used < 16) flush();
        used = (size_t)(std::to_chars(room + used, room + used + 16, number).ptr - room);
    }

    void flush()
    {
        text.append(room, used);
        used = 0;
    }

private:
    // Head pieces are mostly a few bytes: copied inline, without a call.
    static void copy(char* to, const char* from, size_t length)
    {
        if (length >= 8 && length <= 16) {
            uint64_t first, last;
            ::memcpy(&first, from, 8);
            ::memcpy(&last, from + length - 8, 8);
            ::memcpy(to, &first, 8);
            ::memcpy(to + length - 8, &last, 8);
        } else if (length < 8) {
            for (size_t i = 0; i < length; ++i) to[i] = from[i];
        } else {
            ::memcpy(to, from, length);
        }
    }

    std::string& text;
    size_t used = 0;
    char room[1024];
};

std::string targetOf(const HTTPHeader& head, bool httpFamily)
{
    // A URL without a host is sent as its path, whatever its protocol.
    const bool pathOnly = httpFamily || head.url.getHost().empty();
    std::string target = pathOnly ? head.url.getPath(true) : head.url.href(false);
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

using Public::Base::asciiEqualsIgnoringCase;

// The protocol word of the start line: "http" for the whole HTTP family.
std::string_view familyOf(const std::string& protocol)
{
    if (asciiEqualsIgnoringCase(protocol, "https") || asciiEqualsIgnoringCase(protocol, "wss") ||
        asciiEqualsIgnoringCase(protocol, "ws")) {
        return "http";
    }
    return protocol;
}

bool isHttpWord(std::string_view word) { return asciiEqualsIgnoringCase(word, "http"); }

void setVersion(std::string& version, const char* text)
{
    if (version.size() != 3 || ::memcmp(version.data(), text, 3) != 0) version.assign(text, 3);
}

// What a field writes: its first non-empty value, an integer's digits
// written into digits, text read in place; empty when nothing (an empty
// text ends the field too).
std::string_view fieldText(const HeaderInfo& info, char (&digits)[ValueText::DigitsRoom], std::string& scratch)
{
    for (const Value& value : info.values) {
        if (value.empty()) continue;
        if (value.type() == Value::Type_String) return ValueText::held(value);
        const char* end = ValueText::integerDigits(value, digits);
        if (end != nullptr) return std::string_view(digits, end - digits);
        scratch = value.toString();
        return scratch;
    }
    return std::string_view();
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
    build(isRequest, head, text);
    return text;
}

bool HTTPBuilder::build(bool isRequest, HTTPHeader& head, std::string& text)
{
    if (head.protocol.empty()) head.protocol = protocolOf(head);
    const std::string_view word = familyOf(head.protocol);
    const bool httpFamily = isHttpWord(word);
    if (httpFamily) {
        setVersion(head.version, "1.1");
    } else if (asciiEqualsIgnoringCase(word, "rtsp")) {
        setVersion(head.version, "1.0");
    }

    if (isRequest && !isToken(head.method)) {
        logwarn("HTTP head not built: the method \"%s\" is not a token", Value(encodeControlsAndBlanks(head.method)));
        return false;
    }

    HeadText out(text);
    if (isRequest) {
        out.putUpper(head.method);
        out.put(' ');
        out.put(targetOf(head, httpFamily));
        out.put(' ');
        out.putUpper(word);
        out.put('/');
        out.put(head.version);
    } else {
        out.putUpper(word);
        out.put('/');
        out.put(head.version);
        out.put(' ');
        out.putNumber(head.statuscode);
        out.put(' ');
        if (head.statuscode == 200) {
            out.put("OK", 2);
        } else if (!holdsLineBreak(head.statusmsg)) {
            out.put(head.statusmsg);
        } else {
            // Written as it reads back, so that it is written alike again.
            out.put(statusTextAsRead(head.statusmsg));
        }
    }
    out.putLineEnd();

    char digits[ValueText::DigitsRoom];
    std::string scratch;
    for (const auto& field : head.headers) {
        const HeaderInfo& info = field.second;
        const std::string_view valueText = fieldText(info, digits, scratch);
        if (valueText.empty()) continue;
        if (holdsLineBreak(info.name) || holdsLineBreak(valueText.data(), valueText.size())) {
            logwarn("HTTP header field \"%s\" left out: its name or value holds CR, LF or NUL",
                    Value(encodeControlsAndBlanks(info.name)));
            continue;
        }
        out.put(info.name);
        out.put(": ", 2);
        out.put(valueText);
        out.putLineEnd();
    }
    out.putLineEnd();
    out.flush();
    return true;
}

}  // namespace Network
}  // namespace Public
