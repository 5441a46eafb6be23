#include "Socket/HTTPParser.h"

#include "Base/StringEx.h"
#include "HTTP/StartLineText.h"
#include "Socket/HTTPParserBuffer1.h"
#include "Socket/HTTPParserBuffer2.h"

#include <cstring>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::URL;
using Public::Base::Value;

namespace {

// Blanks a start line word or a field name or value is trimmed of.
inline bool isTrimmed(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

inline std::string_view trimmed(std::string_view text)
{
    size_t first = 0;
    while (first < text.size() && isTrimmed(text[first])) ++first;
    size_t last = text.size();
    while (last > first && isTrimmed(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The non-empty pieces of a text between separators, each trimmed (a piece
// may trim to nothing and still counts). Start line words are short: read
// byte by byte, with no call per word.
class Words {
public:
    Words(std::string_view text, char separator) : rest(text), separator(separator) {}

    bool next(std::string_view& word)
    {
        const char* at = rest.data();
        const char* const end = at + rest.size();
        while (at != end && *at == separator) ++at;
        if (at == end) {
            rest = std::string_view();
            return false;
        }
        const char* stop = at;
        while (stop != end && *stop != separator) ++stop;
        word = trimmed(std::string_view(at, stop - at));
        rest = std::string_view(stop, end - stop);
        return true;
    }

    // The text after the last word read.
    std::string_view remaining() const { return rest; }

private:
    std::string_view rest;
    char separator;
};

// A fresh head's words are written into empty strings: appended, which
// costs less than a general assign.
void setWord(std::string& target, std::string_view word)
{
    if (target.empty()) {
        target.append(word.data(), word.size());
    } else {
        target.assign(word.data(), word.size());
    }
}

void setProtocol(HTTPHeader& head, std::string_view protocolText)
{
    Words words(protocolText, '/');
    std::string_view word;
    if (!words.next(word)) return;
    setWord(head.protocol, word);
    if (words.next(word)) setWord(head.version, word);
}

// Bytes the parser reads lines from: one contiguous range (no copy) or a
// buffer of pieces (a line read out of it when it spans them).
class HeadInput {
public:
    HeadInput(const char* data, uint64_t len) : data(data), len(len) {}
    explicit HeadInput(const IHTTPParserBuffer& pieces) : pieces(&pieces), len(pieces.size()) {}

    uint64_t size() const { return len; }

    // Offset from start of the next line feed, -1 when none.
    int64_t lineFeed(uint32_t start) const
    {
        if (pieces != nullptr) return pieces->indexof(start, "\n");
        if (start >= len) return -1;
        const void* hit = ::memchr(data + start, '\n', (size_t)(len - start));
        return hit == nullptr ? -1 : static_cast<const char*>(hit) - (data + start);
    }

    std::string_view bytes(uint32_t start, uint64_t count, std::string& scratch) const
    {
        if (pieces == nullptr) return std::string_view(data + start, (size_t)count);
        scratch = pieces->read(start, count);
        return scratch;
    }

private:
    const char* data = nullptr;
    const IHTTPParserBuffer* pieces = nullptr;
    uint64_t len = 0;
};

}  // namespace

struct HTTPParser::ParserInternal {
    bool isRequest;
    std::shared_ptr<HTTPHeader> head;
    // Bytes and header lines taken into the head under way.
    uint64_t headBytes = 0;
    uint32_t fieldLines = 0;
    int limitStatus = 0;
    // Request lines read into the head under way: one whose protocol text
    // named no protocol ("/") is read over by the next.
    uint32_t requestLines = 0;
    // Empty lines skipped before a request's first line, and whether a line
    // that is not empty has been read.
    uint32_t emptyLinesBefore = 0;
    bool lineRead = false;
    // The last field read, held until the next line shows whether that
    // line folds on into its value (in a response: a request refuses folds).
    bool holdingField = false;
    std::string heldName;
    std::string heldValue;
    std::string lineScratch;

    explicit ParserInternal(bool request) : isRequest(request) {}

    void startHead()
    {
        head = std::make_shared<HTTPHeader>();
        headBytes = 0;
        fieldLines = 0;
        limitStatus = 0;
        requestLines = 0;
        emptyLinesBefore = 0;
        lineRead = false;
        holdingField = false;
    }

    // RFC 9112 2.2: a server reading a request line ignores empty lines
    // received before it (the CR LF some clients send after a body), up to
    // a bound; they count towards the head's size.
    bool skipsEmptyLine()
    {
        if (!isRequest || lineRead || emptyLinesBefore >= HTTPParser::MaxEmptyLinesBefore) return false;
        ++emptyLinesBefore;
        return true;
    }

    std::shared_ptr<HTTPHeader> malformed()
    {
        limitStatus = 400;
        return nullptr;
    }

    int overLimitStatus() const { return head->protocol.empty() && isRequest ? 414 : 431; }

    void readStartLine(std::string_view line)
    {
        // A CR or NUL inside a status line counts as a blank: no writer can
        // put either back in the line, so the status text read is one that
        // reads the same when written again.
        std::string blanked;
        if (!isRequest && line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
            blanked.assign(line.data(), line.size());
            for (char& c : blanked) {
                if (c == '\r' || c == '\0') c = ' ';
            }
            line = blanked;
        }
        Words parts(line, ' ');
        std::string_view first, second, word;
        if (!parts.next(first) || !parts.next(second)) return;
        if (isRequest) {
            std::string_view third;
            if (!parts.next(third) || parts.next(word)) return;
            // Nothing of an earlier line's URL stays, whatever its method
            // word (a URL read again keeps its host name).
            if (requestLines++ > 0) head->url = URL();
            setWord(head->method, first);
            // Control bytes are read as the builder writes them, encoded.
            head->url.setHref(holdsControlOrBlank(second) ? encodeControlsAndBlanks(second) : std::string(second),
                              false);
            setProtocol(*head, third);
            return;
        }
        head->statuscode = Value(std::string(second)).toInt();
        // Words left empty by trimming (a lone tab) join nothing: each word
        // takes one space, so the reason reads the same when written again.
        head->statusmsg = statusTextAsRead(parts.remaining());
        setProtocol(*head, first);
    }

    static bool isFold(std::string_view line) { return line.front() == ' ' || line.front() == '\t'; }

    // A request field line that every peer reads alike: a line that starts
    // with a blank (a fold, or a blank before the first field), an empty
    // name, a blank or control byte in the name, or a NUL in the value is
    // read differently by some, which lets one stream carry different
    // requests for them. A line without a colon names no field and is
    // skipped.
    static bool soundRequestField(std::string_view line)
    {
        if (isFold(line)) return false;
        const void* colon = ::memchr(line.data(), ':', line.size());
        if (colon == nullptr) return true;
        const size_t nameBytes = (size_t)(static_cast<const char*>(colon) - line.data());
        if (nameBytes == 0) return false;
        for (size_t i = 0; i < nameBytes; ++i) {
            const unsigned char c = (unsigned char)line[i];
            if (c <= ' ' || c == 0x7f) return false;
        }
        return ::memchr(line.data() + nameBytes, '\0', line.size() - nameBytes) == nullptr;
    }

    void releaseHeldField()
    {
        if (!holdingField) return;
        holdingField = false;
        head->headers.addText(std::move(heldName), std::move(heldValue));
        heldName.clear();
        heldValue.clear();
    }

    // A response line that starts with a blank continues the field before
    // it, its text joined to the value with one space, as a client must read
    // it before the field frames anything. With no field before it (right
    // after the status line, or after a line without a colon) it continues
    // nothing and is dropped.
    void foldIntoHeldField(std::string_view line)
    {
        if (!holdingField) return;
        std::string_view more = trimmed(line);
        if (more.empty()) return;
        if (!heldValue.empty()) heldValue += ' ';
        heldValue.append(more.data(), more.size());
    }

    void readFieldLine(std::string_view line)
    {
        if (isFold(line)) {
            foldIntoHeldField(line);
            return;
        }
        releaseHeldField();
        size_t colon = 0;
        while (colon < line.size() && line[colon] != ':') ++colon;
        if (colon == line.size()) return;
        heldName.assign(trimmed(line.substr(0, colon)));
        heldValue.assign(trimmed(line.substr(colon + 1)));
        holdingField = true;
    }

    std::shared_ptr<HTTPHeader> parse(const HeadInput& input, uint32_t& used)
    {
        used = 0;
        if (input.size() == 0 || !head) startHead();
        if (input.size() == 0 || limitStatus != 0) return nullptr;

        while (true) {
            int64_t feed = input.lineFeed(used);
            uint64_t lineBytes = feed < 0 ? input.size() - used : (uint64_t)feed + 1;
            // A line, or the head, past its bound fails now, found or not.
            if (lineBytes > MaxLineBytes || headBytes + lineBytes > MaxHeadBytes) {
                limitStatus = overLimitStatus();
                return nullptr;
            }
            if (feed < 0) return nullptr;

            std::string_view line = input.bytes(used, (uint64_t)feed, lineScratch);
            if (isRequest) {
                // A request line ends in CR LF or LF; a CR anywhere else
                // ends a line for some peers and not for others.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (::memchr(line.data(), '\r', line.size()) != nullptr) return malformed();
            } else {
                while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            }
            used += (uint32_t)lineBytes;
            headBytes += lineBytes;

            if (line.empty()) {
                if (skipsEmptyLine()) continue;
                releaseHeldField();
                std::shared_ptr<HTTPHeader> done = head;
                head.reset();
                return done;
            }
            lineRead = true;
            if (head->protocol.empty()) {
                readStartLine(line);
                continue;
            }
            if (++fieldLines > MaxFields) {
                used -= (uint32_t)lineBytes;
                limitStatus = 431;
                return nullptr;
            }
            if (isRequest && !soundRequestField(line)) {
                used -= (uint32_t)lineBytes;
                return malformed();
            }
            readFieldLine(line);
        }
    }
};

HTTPParser::HTTPParser(bool isRequest) : internal(new ParserInternal(isRequest)) {}

HTTPParser::~HTTPParser() { delete internal; }

std::shared_ptr<HTTPHeader> HTTPParser::parse(const char* data, uint32_t len, uint32_t& used)
{
    return internal->parse(HeadInput(data, data == nullptr ? 0 : len), used);
}

std::shared_ptr<HTTPHeader> HTTPParser::parse(const Public::Base::SharedBufferArray& buffer, uint32_t& used)
{
    // Received bytes mostly sit in one piece: read them in place.
    unsigned long size = buffer.size();
    void* first = nullptr;
    unsigned long firstBytes = 0;
    if (size > 0 && buffer.getAddr(0, size, first, firstBytes) && firstBytes == size) {
        return internal->parse(HeadInput(static_cast<const char*>(first), size), used);
    }
    return parse(HTTPParserBuffer2(buffer), used);
}

std::shared_ptr<HTTPHeader> HTTPParser::parse(const IHTTPParserBuffer& buffer, uint32_t& used)
{
    return internal->parse(HeadInput(buffer), used);
}

bool HTTPParser::isFindFirstLine() const { return internal->head && !internal->head->protocol.empty(); }

int HTTPParser::limitStatus() const { return internal->limitStatus; }

}  // namespace Network
}  // namespace Public
