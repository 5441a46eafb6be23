#pragma once
// Head parsing the way the engine feeds it (bytes not taken are offered
// again in front of the next piece), and a head as comparable text. Shared
// by the parser tests and the head parser's fuzz target.
#include "Base/SharedBufferArray.h"
#include "Socket/HTTPParser.h"

#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

struct HeadFeed {
    std::shared_ptr<Public::Network::HTTPHeader> head;
    size_t consumed = 0;
    int limitStatus = 0;
};

// Parses bytes arriving in pieces that end at the cuts (in order).
inline HeadFeed parseInPieces(bool isRequest, const std::string& bytes, const std::vector<size_t>& cuts)
{
    Public::Network::HTTPParser parser(isRequest);
    Public::Base::SharedBufferArray queue;
    HeadFeed out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end > from) queue.append(Public::Base::SharedBuffer(bytes.data() + from, end - from));
        from = end > from ? end : from;
        if (queue.size() == 0) continue;
        uint32_t used = 0;
        out.head = parser.parse(queue, used);
        queue.erase(used);
        out.consumed += used;
        if (out.head || parser.limitStatus() != 0) break;
    }
    out.limitStatus = parser.limitStatus();
    return out;
}

// Start line and fields, every value, in iteration order.
inline std::string describe(const Public::Network::HTTPHeader& head)
{
    std::ostringstream out;
    out << head.method << "|" << head.url.getPath(true) << "|" << head.protocol << "|" << head.version << "|"
        << head.statuscode << "|" << head.statusmsg;
    for (const auto& field : head.headers) {
        out << "\n" << field.second.name << ":";
        for (const auto& value : field.second.values) out << "[" << value.toString() << "]";
    }
    return out.str();
}

}  // namespace TestSupport
