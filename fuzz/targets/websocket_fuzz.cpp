// WebSocket frame reader: the messages and the close code that ends a
// refused stream are the same whichever way the input is split (whole, in
// two at a point the input picks, a byte at a time); payloads never hold
// more bytes than the input; a refusal is 1002 or 1009; each message built
// again, masked or not, reads back as the same message.
#include "FuzzCheck.h"
#include "Socket/WebSocketProtocol.h"

#include <vector>

using Public::Base::SharedBuffer;
using Public::Network::WebSocketProtocol;

namespace {

struct Parsed {
    std::vector<std::pair<int, std::string>> messages;
    uint16_t closeCode = 0;
};

Parsed parse(const std::string& stream, size_t step, size_t cut)
{
    Parsed out;
    WebSocketProtocol reader(false);
    size_t from = 0;
    while (from < stream.size()) {
        size_t end = step == 0 ? (from < cut ? cut : stream.size()) : std::min(stream.size(), from + step);
        for (const auto& message : reader.parseProtocol(stream.data() + from, (int)(end - from)))
            out.messages.push_back(std::make_pair((int)message.first, message.second.toStdString()));
        from = end;
    }
    out.closeCode = reader.failedCloseCode();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string stream = fuzzText(data, size);
    Parsed whole = parse(stream, 0, stream.size());
    size_t payloadBytes = 0;
    for (const auto& message : whole.messages) payloadBytes += message.second.size();
    FUZZ_CHECK(payloadBytes <= stream.size(), "no more payload than input");
    FUZZ_CHECK(whole.closeCode == 0 || whole.closeCode == 1002 || whole.closeCode == 1009, "a known close code");

    std::vector<Parsed> others;
    others.push_back(parse(stream, 0, size == 0 ? 0 : data[0] % (size + 1)));
    if (size <= 4096) others.push_back(parse(stream, 1, 0));
    for (const Parsed& other : others) {
        FUZZ_CHECK(other.messages == whole.messages, "same messages whatever the split");
        FUZZ_CHECK(other.closeCode == whole.closeCode, "same refusal whatever the split");
    }

    for (bool masked : {false, true}) {
        WebSocketProtocol builder(masked);
        WebSocketProtocol reader(!masked);
        for (const auto& message : whole.messages) {
            SharedBuffer frame = builder.buildProtocol((Public::Network::WebSocketDataType)message.first,
                                                       SharedBuffer(message.second));
            auto again = reader.parseProtocol(frame.buf(), (int)frame.size());
            FUZZ_CHECK(again.size() == 1, "a built frame reads as one message");
            FUZZ_CHECK((int)again.front().first == message.first, "same type back");
            FUZZ_CHECK(again.front().second.toStdString() == message.second, "same payload back");
        }
    }
    return 0;
}
