/*
 * Keeps the data of one asynchronous send together with its position and its callback. A take()
 * call picks the form, and that form decides which members the other methods use. A sender then
 * alternates between asking for the unsent rest and booking what was written, and ends with
 * report(), which runs the callback and lets the data go. Pieces offered earlier point into that
 * data, so they must not be used after the report.
 */
#include "SocketSendData.h"

#include <algorithm>

using Public::Base::SharedBuffer;

namespace {

// Books up to left bytes on one caller buffer; true when it is done.
bool bookOn(const std::shared_ptr<Public::Network::Socket::SendBuffer>& sb, size_t& left)
{
    // A null buffer counts as done and takes nothing. With left at 10 and buffers of 4 and 8
    // bytes, the first call takes 4 and answers true; the second takes 6 and answers false, so the
    // caller stays on that buffer. The last test relies on bufferlen() shrinking as the read
    // position advances.
    const uint32_t length = sb ? sb->bufferlen() : 0;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, length));
    left -= take;
    if (sb) sb->appendBufferReadPos(static_cast<int>(take));
    return !sb || sb->bufferlen() == 0;
}

// Calls the callback with the data and count, then lets go of the data; the
// callback goes with the send record. An empty callback does nothing.
template <class Callback, class Data>
void reportOnce(Callback& callback, Data& data, const Public::Network::Socket::WeakSocket& socket, int count)
{
    callback(socket, data, count);
    data = Data();
}

void gather(const std::shared_ptr<Public::Network::Socket::SendBuffer>& sb, std::vector<asio::const_buffer>& out)
{
    // Null and drained buffers are left out: unsent() takes an empty list to mean that everything
    // is written.
    if (sb && sb->bufferlen() > 0) out.push_back(asio::buffer(sb->bufferaddr(), sb->bufferlen()));
}

}  // namespace

bool SocketSendData::take(const SharedBuffer& data, const Socket::SendedCallback& callback)
{
    if (data.size() == 0) return false;
    form = SharedForm;
    buffer = data;
    bufferCallback = callback;
    return true;
}

bool SocketSendData::take(const std::shared_ptr<Socket::SendBuffer>& data, const Socket::SendedBufferCallback& callback)
{
    if (!data || data->bufferlen() == 0 || data->bufferaddr() == nullptr) return false;
    form = SendBufferForm;
    sendBuffer.setPtr(data);
    sendBufferCallback = callback;
    return true;
}

bool SocketSendData::take(const std::vector<Socket::SBuf>& data, const Socket::SendedSBufCallback& callback)
{
    if (data.empty()) return false;
    form = PiecesForm;
    // The copy carries its own sendlen counts: book() advances these, and the callback receives
    // them, while the caller's vector stays unchanged.
    pieces = data;
    piecesCallback = callback;
    return true;
}

bool SocketSendData::take(const std::vector<std::shared_ptr<Socket::SendBuffer>>& data,
                          const Socket::SendedBufferVectorCallback& callback)
{
    if (data.empty()) return false;
    form = VectorForm;
    bufferVector = data;
    bufferVectorCallback = callback;
    return true;
}

bool SocketSendData::take(const std::list<std::shared_ptr<Socket::SendBuffer>>& data,
                          const Socket::SendedBufferListCallback& callback)
{
    if (data.empty()) return false;
    form = ListForm;
    bufferList = data;
    // Must point into the member list, not into the caller's, because book() compares it with the
    // member's end().
    listPosition = bufferList.begin();
    bufferListCallback = callback;
    return true;
}

// Appends to out and judges by out being empty, so the caller must pass an empty vector.
bool SocketSendData::unsent(std::vector<asio::const_buffer>& out)
{
    switch (form) {
    case SharedForm:
    case SendBufferForm: {
        asio::const_buffer piece;
        if (unsentPiece(piece)) out.push_back(piece);
        break;
    }
    case PiecesForm:
        for (size_t i = index; i < pieces.size(); ++i) {
            const Socket::SBuf& piece = pieces[i];
            if (piece.sendlen < piece.buflen)
                out.push_back(asio::buffer(piece.bufaddr + piece.sendlen, piece.buflen - piece.sendlen));
        }
        break;
    case VectorForm:
        for (size_t i = index; i < bufferVector.size(); ++i) gather(bufferVector[i], out);
        break;
    case ListForm:
        for (auto it = listPosition; it != bufferList.end(); ++it) gather(*it, out);
        break;
    }
    return out.empty();
}

bool SocketSendData::unsentPiece(asio::const_buffer& out)
{
    // For a gathered form false means only "not a single piece", not "done"; left() therefore goes
    // on to ask unsent().
    if (form != SharedForm && form != SendBufferForm) return false;
    if (form == SharedForm) {
        if (total >= buffer.size()) return false;
        out = asio::buffer(buffer.buf() + total, buffer.size() - total);
        return true;
    }
    std::shared_ptr<Socket::SendBuffer> sb = sendBuffer.getPtr();
    if (!sb || total >= sb->bufferlen()) return false;
    out = asio::buffer(sb->bufferaddr() + total, sb->bufferlen() - total);
    return true;
}

void SocketSendData::book(size_t n)
{
    total += n;
    size_t left = n;
    switch (form) {
    case SharedForm:
    case SendBufferForm:
        // The single forms count from the start of their one buffer.
        break;
    case PiecesForm:
        // With pieces of 5 and 7 bytes, booking 8 fills the first, moves index to 1 and sets the
        // second's sendlen to 3; unsent() then offers 4 bytes from offset 3.
        while (index < pieces.size()) {
            Socket::SBuf& piece = pieces[index];
            // The comparison keeps the unsigned subtraction from wrapping when sendlen is beyond
            // buflen.
            const uint32_t room = piece.buflen > piece.sendlen ? piece.buflen - piece.sendlen : 0;
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, room));
            piece.sendlen += take;
            left -= take;
            if (piece.sendlen < piece.buflen) break;
            ++index;
        }
        break;
    case VectorForm:
        while (index < bufferVector.size() && bookOn(bufferVector[index], left)) ++index;
        break;
    case ListForm:
        while (listPosition != bufferList.end() && bookOn(*listPosition, left)) ++listPosition;
        break;
    }
}

void SocketSendData::report(const Socket::WeakSocket& socket, int count)
{
    if (reported) return;
    // Set before the callback runs, so a report made from inside the callback does nothing.
    reported = true;
    switch (form) {
    case SharedForm:
        reportOnce(bufferCallback, buffer, socket, count);
        break;
    case SendBufferForm: {
        // The local pointer keeps the buffer alive through the callback although the holder is
        // already empty.
        std::shared_ptr<Socket::SendBuffer> held = sendBuffer.getPtr();
        sendBuffer.setPtr(nullptr);
        reportOnce(sendBufferCallback, held, socket, count);
        break;
    }
    case PiecesForm:
        reportOnce(piecesCallback, pieces, socket, count);
        break;
    case VectorForm:
        reportOnce(bufferVectorCallback, bufferVector, socket, count);
        break;
    case ListForm:
        reportOnce(bufferListCallback, bufferList, socket, count);
        // Clearing the list destroyed the element the position named; end() keeps later calls from
        // walking into it.
        listPosition = bufferList.end();
        break;
    }
}
