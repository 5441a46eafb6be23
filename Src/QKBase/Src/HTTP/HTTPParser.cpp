#include "Socket/HTTPParser.h"

#include "Base/StringEx.h"
#include "Socket/HTTPParserBuffer1.h"
#include "Socket/HTTPParserBuffer2.h"

#include <set>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::URL;
using Public::Base::Value;

namespace {

const std::set<char> kTrimmed = {' ', '\r', '\n', '\t'};
const std::set<char> kLineEnd = {'\r'};

std::vector<std::string> startLineParts(const std::string& line)
{
    std::vector<std::string> parts = StringEx::split(line, " ");
    for (std::string& part : parts) part = StringEx::trim_copy(part, kTrimmed);
    return parts;
}

void setProtocol(HTTPHeader& head, const std::string& protocolText)
{
    if (protocolText.empty()) return;
    std::vector<std::string> words = StringEx::split(protocolText, "/");
    if (words.empty()) return;
    head.protocol = StringEx::trim_copy(words[0], kTrimmed);
    if (words.size() > 1) head.version = StringEx::trim_copy(words[1], kTrimmed);
}

}  // namespace

struct HTTPParser::ParserInternal {
    bool isRequest;
    std::shared_ptr<HTTPHeader> head;
    // Bytes and header lines taken into the head under way.
    uint64_t headBytes = 0;
    uint32_t fieldLines = 0;
    int limitStatus = 0;

    explicit ParserInternal(bool request) : isRequest(request) {}

    void startHead()
    {
        head = std::make_shared<HTTPHeader>();
        headBytes = 0;
        fieldLines = 0;
        limitStatus = 0;
    }

    int overLimitStatus() const { return head->protocol.empty() && isRequest ? 414 : 431; }

    void readStartLine(const std::string& line)
    {
        std::vector<std::string> parts = startLineParts(line);
        if (isRequest) {
            if (parts.size() != 3) return;
            head->method = parts[0];
            head->url = URL(parts[1], false);
            setProtocol(*head, parts[2]);
            return;
        }
        if (parts.size() < 2) return;
        head->statuscode = Value(parts[1]).toInt();
        // Words left empty by trimming (a lone tab) join nothing: each word
        // takes one space, so the reason reads the same when written again.
        std::vector<std::string> text;
        for (auto word = parts.begin() + 2; word != parts.end(); ++word) {
            if (!word->empty()) text.push_back(*word);
        }
        head->statusmsg = StringEx::concat(text, " ");
        setProtocol(*head, parts[0]);
    }

    void readFieldLine(const std::string& line)
    {
        int64_t colon = StringEx::indexOf(line, ":");
        if (colon < 0) return;
        std::string name = StringEx::trim_copy(line.substr(0, (size_t)colon), kTrimmed);
        std::string value = StringEx::trim_copy(line.substr((size_t)colon + 1), kTrimmed);
        head->add(name, Value(value));
    }

    std::shared_ptr<HTTPHeader> parse(const IHTTPParserBuffer& input, uint32_t& used)
    {
        used = 0;
        if (input.size() == 0 || !head) startHead();
        if (input.size() == 0 || limitStatus != 0) return nullptr;

        while (true) {
            int64_t feed = input.indexof(used, "\n");
            uint64_t lineBytes = feed < 0 ? input.size() - used : (uint64_t)feed + 1;
            // A line, or the head, past its bound fails now, found or not.
            if (lineBytes > MaxLineBytes || headBytes + lineBytes > MaxHeadBytes) {
                limitStatus = overLimitStatus();
                return nullptr;
            }
            if (feed < 0) return nullptr;

            std::string line = input.read(used, (uint64_t)feed);
            StringEx::rtrim(line, kLineEnd);
            used += (uint32_t)lineBytes;
            headBytes += lineBytes;

            if (line.empty()) {
                std::shared_ptr<HTTPHeader> done = head;
                head.reset();
                return done;
            }
            if (head->protocol.empty()) {
                readStartLine(line);
                continue;
            }
            if (++fieldLines > MaxFields) {
                used -= (uint32_t)lineBytes;
                limitStatus = 431;
                return nullptr;
            }
            readFieldLine(line);
        }
    }
};

HTTPParser::HTTPParser(bool isRequest) : internal(new ParserInternal(isRequest)) {}

HTTPParser::~HTTPParser() { delete internal; }

std::shared_ptr<HTTPHeader> HTTPParser::parse(const char* data, uint32_t len, uint32_t& used)
{
    std::shared_ptr<IHTTPParserBuffer> input = std::make_shared<HTTPParserBuffer1>(data, data == nullptr ? 0 : len);
    return internal->parse(*input, used);
}

std::shared_ptr<HTTPHeader> HTTPParser::parse(const Public::Base::SharedBufferArray& buffer, uint32_t& used)
{
    std::shared_ptr<IHTTPParserBuffer> input = std::make_shared<HTTPParserBuffer2>(buffer);
    return internal->parse(*input, used);
}

bool HTTPParser::isFindFirstLine() const { return internal->head && !internal->head->protocol.empty(); }

int HTTPParser::limitStatus() const { return internal->limitStatus; }

}  // namespace Network
}  // namespace Public
