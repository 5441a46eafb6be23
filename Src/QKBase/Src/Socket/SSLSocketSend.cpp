/*
 * Encrypts plaintext sends and passes the ciphertext to the inner socket one request at a time. An
 * async_send wraps the caller's data in a request, and queueSend either parks it until the
 * handshake is over or encrypts it at once. Encrypted requests wait in sendQueue, from which
 * poolBioSend starts the next one only when sendInFlight is empty; the inner socket's completion
 * posts the caller's callback to the strand and starts the following request. The mutex guards
 * both queues and sendInFlight, so queued requests go out in the order they were encrypted. The
 * blocking send bypasses the queues and drives the inner socket itself.
 */
#include "SSLSocketImpl.h"
#include "SocketClock.h"

#include <algorithm>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

const size_t kCiphertextChunk = 0x20000;
// SSL_write takes an int length.
const uint32_t kLargestWrite = 1u << 30;

}  // namespace

// The pointers lead into the buffers the request refers to, not into copies, so the request must
// outlive the returned list.
std::vector<std::pair<const char*, uint32_t>> SocketSendInfo::plaintext()
{
    std::vector<std::pair<const char*, uint32_t>> pieces;
    auto add = [&pieces](const char* data, uint32_t len) {
        if (data != nullptr && len != 0) pieces.emplace_back(data, len);
    };
    switch (form) {
    case NoPayload:
        break;
    case SharedForm:
        add(buffer.buf(), static_cast<uint32_t>(buffer.size()));
        break;
    case SendBufferForm: {
        std::shared_ptr<Socket::SendBuffer> one = sendBuffer.getPtr();
        if (one) add(one->bufferaddr(), one->bufferlen());
        break;
    }
    case SBufForm:
        for (const Socket::SBuf& piece : sbufs) add(piece.bufaddr, piece.buflen);
        break;
    case VectorForm:
        for (const std::shared_ptr<Socket::SendBuffer>& one : bufferVector)
            if (one) add(one->bufferaddr(), one->bufferlen());
        break;
    case ListForm:
        for (const std::shared_ptr<Socket::SendBuffer>& one : bufferList)
            if (one) add(one->bufferaddr(), one->bufferlen());
        break;
    }
    return pieces;
}

void SocketSendInfo::doObject()
{
    std::shared_ptr<SSLSocketImpl> socket = owner.lock();
    if (!socket) return;
    socket->callBack([&]() { report(socket); });
}

// Only the callback that matches form was filled in by async_send, and it gets the caller's data
// back in the same form. The length is the plaintext count: a 10-byte send reports 10, however
// many bytes its encrypted records took.
void SocketSendInfo::report(const std::shared_ptr<SSLSocketImpl>& socket)
{
    if (!socket->isOpen()) return;
    const Socket::WeakSocket weak(socket);
    switch (form) {
    case NoPayload:
        break;
    case SharedForm:
        if (!bufferCallback.empty()) bufferCallback(weak, buffer, length);
        break;
    case SendBufferForm:
        if (!sendBufferCallback.empty()) sendBufferCallback(weak, sendBuffer.getPtr(), length);
        break;
    case SBufForm:
        if (!sbufCallback.empty()) sbufCallback(weak, sbufs, length);
        break;
    case VectorForm:
        if (!vectorCallback.empty()) vectorCallback(weak, bufferVector, length);
        break;
    case ListForm:
        if (!listCallback.empty()) listCallback(weak, bufferList, length);
        break;
    }
}

bool SSLSocketImpl::async_send(const SharedBuffer& data, const SendedCallback& callback)
{
    if (data.size() == 0) return false;
    std::shared_ptr<SocketSendInfo> request = std::make_shared<SocketSendInfo>(weak_from_this());
    request->form = SocketSendInfo::SharedForm;
    request->buffer = data;
    request->bufferCallback = callback;
    request->length = static_cast<int32_t>(data.size());
    return queueSend(request);
}

bool SSLSocketImpl::async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback)
{
    if (!buffer || buffer->bufferaddr() == nullptr || buffer->bufferlen() == 0) return false;
    std::shared_ptr<SocketSendInfo> request = std::make_shared<SocketSendInfo>(weak_from_this());
    request->form = SocketSendInfo::SendBufferForm;
    request->sendBuffer.setPtr(buffer);
    request->sendBufferCallback = callback;
    request->length = static_cast<int32_t>(buffer->bufferlen());
    return queueSend(request);
}

bool SSLSocketImpl::async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback)
{
    if (parts.empty()) return false;
    std::shared_ptr<SocketSendInfo> request = std::make_shared<SocketSendInfo>(weak_from_this());
    request->form = SocketSendInfo::SBufForm;
    request->sbufs = parts;
    request->sbufCallback = callback;
    // Summed before encryption: pieces of 5, 0 and 7 bytes report 12. With a total of 0 no
    // completion is posted.
    for (const SBuf& piece : parts) request->length += static_cast<int32_t>(piece.buflen);
    return queueSend(request);
}

bool SSLSocketImpl::async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                               const SendedBufferVectorCallback& callback)
{
    if (parts.empty()) return false;
    std::shared_ptr<SocketSendInfo> request = std::make_shared<SocketSendInfo>(weak_from_this());
    request->form = SocketSendInfo::VectorForm;
    request->bufferVector = parts;
    request->vectorCallback = callback;
    for (const std::shared_ptr<SendBuffer>& one : parts)
        if (one) request->length += static_cast<int32_t>(one->bufferlen());
    return queueSend(request);
}

bool SSLSocketImpl::async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                               const SendedBufferListCallback& callback)
{
    if (parts.empty()) return false;
    std::shared_ptr<SocketSendInfo> request = std::make_shared<SocketSendInfo>(weak_from_this());
    request->form = SocketSendInfo::ListForm;
    request->bufferList = parts;
    request->listCallback = callback;
    for (const std::shared_ptr<SendBuffer>& one : parts)
        if (one) request->length += static_cast<int32_t>(one->bufferlen());
    return queueSend(request);
}

// True means accepted, not sent. False means there is no TLS object, the connection has already
// failed, or encryption failed just now, in which case the connection is failed here as well.
bool SSLSocketImpl::queueSend(const std::shared_ptr<SocketSendInfo>& request)
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls || failed.load()) return false;
    std::string failure;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Plaintext waits for the end of the handshake, behind earlier sends.
        if (!handshakeDone.load() || !waitingPlaintext.empty()) {
            // handshakeDone can be true while parked requests are still unencrypted; going ahead
            // then would put these bytes in front of older ones.
            waitingPlaintext.push_back(request);
            return true;
        }
        if (encryptLocked(tls, request, failure)) failure.clear();
        else if (failure.empty()) failure = "SSL write failed";
    }
    if (!failure.empty()) {
        failConnection(failure);
        return false;
    }
    poolBioSend();
    return true;
}

// Call with the mutex held. On false the request was not queued, and both callers then fail the
// connection.
bool SSLSocketImpl::encryptLocked(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<SocketSendInfo>& request,
                                  std::string& failure)
{
    for (const std::pair<const char*, uint32_t>& piece : request->plaintext()) {
        const char* data = piece.first;
        uint32_t left = piece.second;
        while (left > 0) {
            // A piece of 1.5 GiB goes as 1073741824 bytes and then 536870912 if each write takes
            // all it is offered; a shorter write just moves data on and leaves more for the next
            // round.
            const int written = tls->doSSLWrite(data, static_cast<int>(std::min(left, kLargestWrite)), &failure);
            if (written <= 0) return false;
            data += written;
            left -= static_cast<uint32_t>(written);
        }
    }
    // The drain takes all pending ciphertext. The push must follow under the same lock: the peer
    // checks TLS records in the order they were encrypted, so a request queued out of turn would
    // break the stream.
    drainLocked(tls, request);
    sendQueue.push_back(request);
    return true;
}

void SSLSocketImpl::drainLocked(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<SocketSendInfo>& request)
{
    drainInto(tls, request->chunks);
}

void SSLSocketImpl::drainInto(const std::shared_ptr<SSLObject>& tls, std::vector<std::shared_ptr<SendBuffer>>& chunks)
{
    while (true) {
        SharedBuffer chunk = tls->readCiphertext(kCiphertextChunk);
        if (chunk.size() == 0) return;
        chunks.push_back(std::make_shared<BIOSendBuffer>(chunk));
    }
}

void SSLSocketImpl::writeWaitingPlaintext()
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls) return;
    std::string failure;
    bool broken = false;
    {
        // Held for the whole loop so that a send arriving meanwhile can't slip between parked
        // requests. The loop stops at the first failure, leaving the later ones parked.
        std::lock_guard<std::mutex> guard(mutex);
        while (!waitingPlaintext.empty() && !broken) {
            std::shared_ptr<SocketSendInfo> request = waitingPlaintext.front();
            waitingPlaintext.pop_front();
            broken = !encryptLocked(tls, request, failure);
        }
    }
    if (broken) {
        failConnection(failure.empty() ? "SSL write failed" : failure);
        return;
    }
    poolBioSend();
}

void SSLSocketImpl::poolBioReadAndSend()
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    // The blocking handshake sends its own flights in order.
    if (!tls || callerDriving.load()) return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (tls->hasCiphertext()) {
            // The flush keeps length 0, so no completion is posted for it, but it takes its turn
            // in sendQueue like other requests.
            std::shared_ptr<SocketSendInfo> flush = std::make_shared<SocketSendInfo>(weak_from_this());
            drainLocked(tls, flush);
            sendQueue.push_back(flush);
        }
    }
    poolBioSend();
}

// Call without the mutex held, as it is taken here. If a send is already in flight this returns at
// once, and that send's completion calls it again for the next request.
void SSLSocketImpl::poolBioSend()
{
    std::shared_ptr<Socket> in = inner.getPtr();
    while (in) {
        std::shared_ptr<SocketSendInfo> next;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (sendInFlight || sendQueue.empty()) return;
            next = sendQueue.front();
            sendQueue.pop_front();
            sendInFlight = next;
            if (next->chunks.empty()) {
                // Nothing to put on the wire: complete it in its turn.
                sendInFlight.reset();
                if (next->length != 0) worker->postStrand(next);
                continue;
            }
        }
        // The lock is released by now because the completion takes the same mutex and would
        // deadlock if it ran inside async_send. The weak pointer keeps a pending send from holding
        // this socket alive.
        std::weak_ptr<SSLSocketImpl> weak = weak_from_this();
        // A refused send stays in flight: the inner socket reports the loss.
        in->async_send(next->chunks, [weak](const WeakSocket&, const std::vector<std::shared_ptr<SendBuffer>>&, int) {
            std::shared_ptr<SSLSocketImpl> self = weak.lock();
            if (self) self->onSocketSendCallback();
        });
        return;
    }
}

void SSLSocketImpl::onSocketSendCallback()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Posted under the mutex so completions keep the order of the sends.
        if (sendInFlight && sendInFlight->length != 0) worker->postStrand(sendInFlight);
        sendInFlight.reset();
    }
    poolBioSend();
}

// Returns the plaintext bytes taken, which may be fewer than length, so the caller must go on from
// there. 0 covers missing data or a missing inner or TLS object, -1 a failed connection; a
// doSSLWrite result of 0 or below is passed through.
int SSLSocketImpl::send(const char* data, uint32_t length, uint32_t timeout)
{
    // A stream broken by an earlier send stays failed.
    if (failed.load()) return -1;
    std::shared_ptr<Socket> in = inner.getPtr();
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (data == nullptr || length == 0 || !in || !tls) return 0;
    const int written = tls->doSSLWrite(data, static_cast<int>(std::min(length, kLargestWrite)));
    if (written <= 0) return written;
    while (true) {
        SharedBuffer chunk = tls->readCiphertext(kCiphertextChunk);
        const char* rest = chunk.buf();
        uint32_t left = static_cast<uint32_t>(chunk.size());
        if (left == 0) break;
        // The inner send may take part of a chunk. Once the records are
        // encrypted, any of them not sent whole leaves the peer a cut
        // stream that no later send can mend: the connection ends.
        while (left > 0) {
            // If 600 bytes of a 1000-byte chunk are taken, the next round offers the remaining
            // 400. The timeout is handed to each inner send afresh, so it does not bound the whole
            // call.
            const int sent = in->send(rest, left, timeout);
            if (sent <= 0) {
                failConnection("SSL send failed with encrypted data left unsent");
                return -1;
            }
            rest += sent;
            left -= static_cast<uint32_t>(sent);
        }
    }
    return written;
}

}  // namespace Network
}  // namespace Public
