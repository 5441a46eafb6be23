// Interfaces that callers implement or call through: each keeps its first
// operations in their slots, in order, with what was added after them; and
// a head-parser buffer written with only its first operations works.
#include "Socket/HTTPParser.h"
#include "Socket/IHTTPParserBuffer.h"
#include "Socket/Socket.h"
#include "Socket/WriteContenNotify.h"

#include "VirtualSlots.h"

#include <gtest/gtest.h>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::consecutiveFrom;
using TestSupport::slotOf;

// Code built against an interface calls a virtual function by its slot number, so a new operation
// put between old ones would send existing callers to the wrong function. Add new ones at the end
// of the class and of this list.
TEST(InterfaceSlots, SocketKeepsItsOperationsInOrder)
{
    typedef Socket S;
    // The list is written in the expected slot order. Overloaded names need the cast to pick one
    // signature, and each overload has a slot of its own.
    const std::vector<long> slots = {
        slotOf(&S::disconnect),
        slotOf(&S::bind),
        slotOf(&S::getSocketBuffer),
        slotOf(&S::setSocketBuffer),
        slotOf(&S::async_accept),
        slotOf(&S::accept),
        slotOf(&S::async_connect),
        slotOf(&S::connect),
        slotOf(&S::setDisconnectCallback),
        slotOf(static_cast<bool (S::*)(const std::shared_ptr<S::RecvBuffer>&, const S::ReceivedBufferCallback&)>(&S::async_recv)),
        slotOf(static_cast<bool (S::*)(const S::ReceivedCallback&, int)>(&S::async_recv)),
        slotOf(&S::recv),
        slotOf(static_cast<bool (S::*)(const SharedBuffer&, const S::SendedCallback&)>(&S::async_send)),
        slotOf(static_cast<bool (S::*)(const std::shared_ptr<S::SendBuffer>&, const S::SendedBufferCallback&)>(&S::async_send)),
        slotOf(static_cast<bool (S::*)(const std::vector<S::SBuf>&, const S::SendedSBufCallback&)>(&S::async_send)),
        slotOf(static_cast<bool (S::*)(const std::vector<std::shared_ptr<S::SendBuffer>>&, const S::SendedBufferVectorCallback&)>(&S::async_send)),
        slotOf(static_cast<bool (S::*)(const std::list<std::shared_ptr<S::SendBuffer>>&, const S::SendedBufferListCallback&)>(&S::async_send)),
        slotOf(&S::send),
        slotOf(static_cast<bool (S::*)(const std::shared_ptr<S::RecvBuffer>&, const S::RecvFromBufferCallback&)>(&S::async_recvfrom)),
        slotOf(static_cast<bool (S::*)(const S::RecvFromCallback&, int)>(&S::async_recvfrom)),
        slotOf(&S::recvfrom),
        slotOf(static_cast<bool (S::*)(const SharedBuffer&, const NetAddr&, const S::SendedCallback&)>(&S::async_sendto)),
        slotOf(static_cast<bool (S::*)(const std::shared_ptr<S::SendBuffer>&, const NetAddr&, const S::SendedBufferCallback&)>(&S::async_sendto)),
        slotOf(static_cast<bool (S::*)(const std::vector<S::SBuf>&, const NetAddr&, const S::SendedSBufCallback&)>(&S::async_sendto)),
        slotOf(static_cast<bool (S::*)(const std::vector<std::shared_ptr<S::SendBuffer>>&, const NetAddr&, const S::SendedBufferVectorCallback&)>(&S::async_sendto)),
        slotOf(static_cast<bool (S::*)(const std::list<std::shared_ptr<S::SendBuffer>>&, const NetAddr&, const S::SendedBufferListCallback&)>(&S::async_sendto)),
        slotOf(&S::sendto),
        slotOf(&S::inet),
        slotOf(&S::getHandle),
        slotOf(&S::getStatus),
        slotOf(&S::updateStatus),
        slotOf(&S::getNetType),
        slotOf(&S::getMyAddr),
        slotOf(&S::getOtherAddr),
        slotOf(&S::setSocketOpt),
        slotOf(&S::getSocketOpt),
        slotOf(&S::handshake),
        slotOf(&S::asyncHandshake),
        slotOf(&S::isSSLSocket),
        // Added.
        slotOf(&S::async_send_at_once),
        slotOf(&S::setPeerEndReceived),
        slotOf(&S::disconnectAfter),
    };
    // The 42 entries must fill slots 2 to 43 without a gap. Swapping two operations, or inserting
    // one among them, breaks the run from that point on.
    EXPECT_EQ(consecutiveFrom(2, slots.size()), slots);

    // The buffers lent to a socket.
    EXPECT_EQ(consecutiveFrom(2, 3), (std::vector<long>{slotOf(&S::SendBuffer::bufferaddr), slotOf(&S::SendBuffer::bufferlen),
                                                         slotOf(&S::SendBuffer::appendBufferReadPos)}));
    // The buffer types are interfaces of their own, so their numbering starts at 2 again, whatever
    // Socket holds.
    EXPECT_EQ(consecutiveFrom(2, 2),
              (std::vector<long>{slotOf(&S::RecvBuffer::bufferaddr), slotOf(&S::RecvBuffer::bufferSize)}));
}

// Callers implement this interface, so the order matters in their classes too: an override fills
// the slot that its base function has.
TEST(InterfaceSlots, WriteContenNotifyKeepsItsOperationsInOrder)
{
    typedef WriteContenNotify N;
    const std::vector<long> slots = {slotOf(&N::WriteNotify), slotOf(&N::WriteFinishNotify), slotOf(&N::ReadReady),
                                     // Added, with a default.
                                     slotOf(&N::WriteWholeNotify)};
    EXPECT_EQ(consecutiveFrom(2, slots.size()), slots);
}

TEST(InterfaceSlots, HeadParserBufferKeepsItsOperationsInOrder)
{
    typedef IHTTPParserBuffer B;
    // PiecesBuffer below overrides just the first two of these and relies on the default for the
    // third.
    const std::vector<long> slots = {slotOf(&B::indexof), slotOf(&B::read),
                                     // Added, with a default.
                                     slotOf(&B::size)};
    EXPECT_EQ(consecutiveFrom(2, slots.size()), slots);
}

namespace {

// A caller's buffer written with only the first operations: bytes held in
// pieces, as a caller that keeps what it received does.
class PiecesBuffer : public IHTTPParserBuffer {
public:
    explicit PiecesBuffer(const std::vector<std::string>& pieces)
    {
        // The pieces are joined at once, so the parser sees one run of bytes and no piece
        // boundary.
        for (const std::string& piece : pieces) bytes += piece;
    }
    // The result counts from start, not from the beginning of the buffer: in "abcd", looking for
    // "cd" from 1 finds it at 2 and returns 1. A start at or past the end gives -1.
    int64_t indexof(uint32_t start, const std::string& text) const override
    {
        if (start >= bytes.size()) return -1;
        size_t at = bytes.find(text, start);
        return at == std::string::npos ? -1 : (int64_t)(at - start);
    }
    std::string read(uint32_t start, uint64_t len) const override
    {
        // All or nothing: a range that runs past the end gives an empty string, not the part that
        // exists. With 10 bytes and start 8, a len of 2 is served and 3 is not. Testing start
        // first keeps the subtraction from wrapping, and start + len is never formed, so a huge
        // len cannot overflow.
        if (start >= bytes.size() || len > bytes.size() - start) return std::string();
        return bytes.substr(start, (size_t)len);
    }

private:
    std::string bytes;
};

}  // namespace

TEST(InterfaceSlots, BufferWithTheFirstOperationsOnlyFeedsTheParser)
{
    // PiecesBuffer defines no size(), so this runs the inherited default, which cannot see the
    // private bytes. The counts take in the empty buffer, both neighbours of 8, and a length just
    // above 65536.
    for (size_t count : {0, 1, 2, 3, 7, 8, 9, 1000, 65537}) {
        EXPECT_EQ(count, PiecesBuffer({std::string(count, 'a')}).size()) << count;
    }

    // 48 bytes in all: 18 for the request line with its line end, 9 for Host, 19 for
    // Content-Length and 2 for the blank line.
    const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
    HTTPParser parser(true);
    uint32_t used = 0;
    // Ends inside the second line: the first line is taken.
    EXPECT_TRUE(parser.parse(PiecesBuffer({head.substr(0, 10), head.substr(10, 12)}), used) == nullptr);
    // The buffer held 22 bytes, the request line and "Host". The unfinished "Host" is not counted
    // as used, so the caller must offer it again.
    EXPECT_EQ(18u, used);
    // The next buffer starts at the first unused byte, and the same parser carries the request
    // line over. The substring is made before parse runs, so passing used as the output too does
    // no harm.
    std::shared_ptr<HTTPHeader> parsed = parser.parse(PiecesBuffer({head.substr(used), "body"}), used);
    ASSERT_TRUE(parsed != nullptr);
    // Only the remaining 30 bytes of the head are taken; "body" is left to the caller.
    EXPECT_EQ(head.size() - 18, used);
    // The method stood only in the first buffer, so this shows that it was kept between the calls.
    EXPECT_EQ("POST", parsed->method);
    EXPECT_EQ("4", parsed->header("Content-Length").toString());

    // Its bounds hold too: a request line that never ends.
    HTTPParser bounded(true);
    // parse returns null both for a head still incomplete and for one over a limit; limitStatus
    // tells them apart, here with HTTP's 414 for a URI that is too long.
    EXPECT_TRUE(bounded.parse(PiecesBuffer({"GET /" + std::string(9000, 'a')}), used) == nullptr);
    EXPECT_EQ(414, bounded.limitStatus());
    // An empty buffer starts afresh.
    EXPECT_TRUE(parser.parse(PiecesBuffer({}), used) == nullptr);
    // This parser has already delivered a head, so the call also shows that the old one is not
    // handed out again.
    EXPECT_EQ(0u, used);
}
