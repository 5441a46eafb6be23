#include "SocketTcp.h"

#include <climits>

using Public::Base::SharedBuffer;
using Public::Network::IOWorker;
using Public::Network::Socket;

namespace {

int32_t clampCapacity(uint64_t size)
{
    return size > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

bool workerAlive(const std::shared_ptr<_Socket_Tcp>& sock)
{
    std::shared_ptr<IOWorker> ioWorker = sock->ioWorker();
    return ioWorker && ioWorker->getIOContext();
}

}  // namespace

// ---- receive ----

TcpRecvCallback::TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const std::shared_ptr<Socket::RecvBuffer>& buffer,
                                 const Socket::ReceivedBufferCallback& callback)
    : socket(sock), callerBuffer(buffer), bufferCallback(callback)
{
    destination = buffer->bufferaddr();
    capacity = clampCapacity(buffer->bufferSize());
}

TcpRecvCallback::TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const Socket::ReceivedCallback& callback)
    : socket(sock), dataCallback(callback)
{
}

bool TcpRecvCallback::reserve(int maxlen)
{
    destination = ownBuffer.__reserve(static_cast<unsigned long>(maxlen), "async_recv", __LINE__);
    capacity = maxlen;
    return destination != nullptr;
}

void TcpRecvCallback::doObject()
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    try {
        std::shared_ptr<asio::ip::tcp::socket> native = sock->nativeSocket();
        if (!native) throw std::system_error(asio::error::bad_descriptor, "async_read_some");
        std::shared_ptr<TcpRecvCallback> self = shared_from_this();
        native->async_read_some(asio::buffer(destination, static_cast<size_t>(capacity)),
                                [self](const std::error_code& ec, size_t n) { self->recvCallbackPtr(ec, n); });
    } catch (const std::exception& e) {
        logSocketException("doObject", __LINE__, "%s %d sockptr->async_read_some std::exception %s\r\n", e.what());
        recvCallbackPtr(socketStartError(), 0);
    }
}

void TcpRecvCallback::recvCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    if (!sock->callbackThreadUsedStart()) return;
    if (ec) {
        if (!sock->isMovedAway()) sock->_socketDisconnect("recv error");
    } else {
        if (n != 0 && ownBuffer.capacity() >= n) ownBuffer.__resize(n, "recvCallbackPtr", __LINE__);
        Socket::ReceivedBufferCallback bufferCopy = bufferCallback;
        if (!bufferCopy.empty()) bufferCopy(Socket::WeakSocket(sock), callerBuffer.getPtr(), static_cast<int>(n));
        Socket::ReceivedCallback dataCopy = dataCallback;
        if (!dataCopy.empty()) dataCopy(Socket::WeakSocket(sock), ownBuffer);
    }
    sock->callbackThreadUsedEnd();
}

bool _Socket_Tcp::async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || !buffer || callback.empty()) return false;
    if (buffer->bufferaddr() == nullptr || buffer->bufferSize() == 0) return false;
    worker->postStrand(std::make_shared<TcpRecvCallback>(weak_from_this(), buffer, callback));
    return true;
}

bool _Socket_Tcp::async_recv(const ReceivedCallback& callback, int maxlen)
{
    if (getStatus() != Public::Network::NetStatus_connected || maxlen <= 0 || callback.empty()) return false;
    std::shared_ptr<TcpRecvCallback> obj = std::make_shared<TcpRecvCallback>(weak_from_this(), callback);
    if (!obj->reserve(maxlen)) return false;
    worker->postStrand(obj);
    return true;
}

// ---- send ----

bool TcpSendCallback::unsent(std::vector<asio::const_buffer>& out)
{
    switch (form) {
    case SharedForm:
        if (singleTotal < buffer.size())
            out.push_back(asio::buffer(buffer.buf() + singleTotal, buffer.size() - singleTotal));
        break;
    case SendBufferForm: {
        std::shared_ptr<Socket::SendBuffer> sb = sendBuffer.getPtr();
        if (sb && singleTotal < sb->bufferlen())
            out.push_back(asio::buffer(sb->bufferaddr() + singleTotal, sb->bufferlen() - singleTotal));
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
        for (size_t i = index; i < bufferVector.size(); ++i) {
            const std::shared_ptr<Socket::SendBuffer>& sb = bufferVector[i];
            if (sb && sb->bufferlen() > 0) out.push_back(asio::buffer(sb->bufferaddr(), sb->bufferlen()));
        }
        break;
    case ListForm:
        for (auto it = listPosition; it != bufferList.end(); ++it) {
            if (*it && (*it)->bufferlen() > 0) out.push_back(asio::buffer((*it)->bufferaddr(), (*it)->bufferlen()));
        }
        break;
    }
    return out.empty();
}

void TcpSendCallback::doObject()
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    std::vector<asio::const_buffer> rest;
    if (unsent(rest)) {
        // Nothing left (empty elements only): report at once.
        sendCallbackPtr(std::error_code(), 0);
        return;
    }
    try {
        std::shared_ptr<asio::ip::tcp::socket> native = sock->nativeSocket();
        if (!native) throw std::system_error(asio::error::bad_descriptor, "async_write_some");
        std::shared_ptr<TcpSendCallback> self = shared_from_this();
        native->async_write_some(rest, [self](const std::error_code& ec, size_t n) { self->sendCallbackPtr(ec, n); });
    } catch (const std::exception& e) {
        logSocketException("doObject", __LINE__, "%s %d sockptr->async_write_some std::exception %s\r\n", e.what());
        sendCallbackPtr(socketStartError(), 0);
    }
}

void TcpSendCallback::book(size_t n)
{
    switch (form) {
    case SharedForm:
    case SendBufferForm:
        singleTotal += n;
        break;
    case PiecesForm: {
        containerTotal += n;
        size_t left = n;
        while (index < pieces.size()) {
            Socket::SBuf& piece = pieces[index];
            const uint32_t room = piece.buflen > piece.sendlen ? piece.buflen - piece.sendlen : 0;
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, room));
            piece.sendlen += take;
            left -= take;
            if (piece.sendlen < piece.buflen) break;
            ++index;
        }
        break;
    }
    case VectorForm: {
        containerTotal += n;
        size_t left = n;
        while (index < bufferVector.size()) {
            const std::shared_ptr<Socket::SendBuffer>& sb = bufferVector[index];
            const uint32_t length = sb ? sb->bufferlen() : 0;
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, length));
            left -= take;
            if (sb) sb->appendBufferReadPos(static_cast<int>(take));
            if (sb && sb->bufferlen() != 0) break;
            ++index;
        }
        break;
    }
    case ListForm: {
        containerTotal += n;
        size_t left = n;
        while (listPosition != bufferList.end()) {
            const std::shared_ptr<Socket::SendBuffer>& sb = *listPosition;
            const uint32_t length = sb ? sb->bufferlen() : 0;
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, length));
            left -= take;
            if (sb) sb->appendBufferReadPos(static_cast<int>(take));
            if (sb && sb->bufferlen() != 0) break;
            ++listPosition;
        }
        break;
    }
    }
}

void TcpSendCallback::report(const std::shared_ptr<_Socket_Tcp>& sock)
{
    sock->sendEnded();
    const Socket::WeakSocket weak(sock);
    switch (form) {
    case SharedForm: {
        Socket::SendedCallback copy = bufferCallback;
        if (!copy.empty()) copy(weak, buffer, static_cast<int>(singleTotal));
        buffer = SharedBuffer();
        bufferCallback = Socket::SendedCallback();
        break;
    }
    case SendBufferForm: {
        Socket::SendedBufferCallback copy = sendBufferCallback;
        if (!copy.empty()) copy(weak, sendBuffer.getPtr(), static_cast<int>(singleTotal));
        sendBuffer.setPtr(nullptr);
        sendBufferCallback = Socket::SendedBufferCallback();
        break;
    }
    case PiecesForm: {
        Socket::SendedSBufCallback copy = piecesCallback;
        if (!copy.empty()) copy(weak, pieces, static_cast<int>(containerTotal));
        pieces.clear();
        piecesCallback = Socket::SendedSBufCallback();
        break;
    }
    case VectorForm: {
        Socket::SendedBufferVectorCallback copy = bufferVectorCallback;
        if (!copy.empty()) copy(weak, bufferVector, static_cast<int>(containerTotal));
        bufferVector.clear();
        bufferVectorCallback = Socket::SendedBufferVectorCallback();
        break;
    }
    case ListForm: {
        Socket::SendedBufferListCallback copy = bufferListCallback;
        if (!copy.empty()) copy(weak, bufferList, static_cast<int>(containerTotal));
        bufferList.clear();
        listPosition = bufferList.end();
        bufferListCallback = Socket::SendedBufferListCallback();
        break;
    }
    }
}

void TcpSendCallback::sendCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    if (!sock->callbackThreadUsedStart()) return;
    if (ec) {
        sock->markSendFailed();
        sock->sendEnded();
        if (!sock->isMovedAway()) sock->_socketDisconnect("send error");
        sock->callbackThreadUsedEnd();
        return;
    }
    book(n);
    std::vector<asio::const_buffer> rest;
    if (!unsent(rest) && sock->postSendObject(shared_from_this())) {
        sock->callbackThreadUsedEnd();
        return;
    }
    report(sock);
    sock->callbackThreadUsedEnd();
}

namespace {

bool startSend(_Socket_Tcp& sock, const std::shared_ptr<TcpSendCallback>& obj)
{
    sock.sendStarted();
    sock.ioWorker()->postStrand(obj);
    return true;
}

}  // namespace

bool _Socket_Tcp::async_send(const SharedBuffer& data, const SendedCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || data.size() == 0) return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->form = TcpSendCallback::SharedForm;
    obj->buffer = data;
    obj->bufferCallback = callback;
    return startSend(*this, obj);
}

bool _Socket_Tcp::async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || !buffer || buffer->bufferlen() == 0 ||
        buffer->bufferaddr() == nullptr)
        return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->form = TcpSendCallback::SendBufferForm;
    obj->sendBuffer.setPtr(buffer);
    obj->sendBufferCallback = callback;
    return startSend(*this, obj);
}

bool _Socket_Tcp::async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || parts.empty()) return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->form = TcpSendCallback::PiecesForm;
    obj->pieces = parts;
    obj->piecesCallback = callback;
    return startSend(*this, obj);
}

bool _Socket_Tcp::async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                             const SendedBufferVectorCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || parts.empty()) return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->form = TcpSendCallback::VectorForm;
    obj->bufferVector = parts;
    obj->bufferVectorCallback = callback;
    return startSend(*this, obj);
}

bool _Socket_Tcp::async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                             const SendedBufferListCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || parts.empty()) return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->form = TcpSendCallback::ListForm;
    obj->bufferList = parts;
    obj->listPosition = obj->bufferList.begin();
    obj->bufferListCallback = callback;
    return startSend(*this, obj);
}
