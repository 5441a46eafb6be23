#include "SSLSocketImpl.h"
#include "SocketClock.h"

#include <algorithm>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

// Time left of the handshake's time-out, capped for one inner call; 0 once out.
uint32_t timeLeft(uint64_t start, uint32_t timeout)
{
    const uint64_t elapsed = socketClock().now() - start;
    if (elapsed >= timeout) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(timeout - elapsed, SSLSocketImpl::kLongestInnerWait));
}

}  // namespace

bool SSLSocketImpl::claimHandshakeForCaller()
{
    // Held by every tick of the async form: none runs while this decides.
    std::lock_guard<std::mutex> handshakeGuard(handshakeMutex);
    if (handshakeRegistered || handshakeDone.load() || failed.load()) return false;
    std::lock_guard<std::mutex> guard(mutex);
    if (sendInFlight || !sendQueue.empty()) return false;
    if (firstRecvArmed.exchange(true)) return false;
    callerDriving.store(true);
    return true;
}

bool SSLSocketImpl::flushCiphertextBlocking(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<Socket>& in,
                                            uint64_t start, uint32_t timeout)
{
    while (true) {
        SharedBuffer chunk = tls->readCiphertext(kHandshakeRecvSize);
        const char* rest = chunk.buf();
        uint32_t left = static_cast<uint32_t>(chunk.size());
        if (left == 0) return true;
        while (left > 0) {
            const uint32_t wait = timeLeft(start, timeout);
            if (wait == 0) return false;
            const int sent = in->send(rest, left, wait);
            if (sent < 0 || (sent == 0 && in->getStatus() != NetStatus_connected)) return false;
            rest += sent;
            left -= static_cast<uint32_t>(sent);
        }
    }
}

bool SSLSocketImpl::driveHandshakeOnCaller(const std::shared_ptr<Socket>& in, uint64_t start, uint32_t timeout)
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    bool done = false;
    std::vector<char> buffer(kHandshakeRecvSize);
    while (tls && isOpen()) {
        const SSLObject::StepResult step = stepHandshake(tls);
        // Our last flight leaves before anything queued behind the handshake.
        if (!flushCiphertextBlocking(tls, in, start, timeout)) break;
        if (step == SSLObject::StepDone) {
            done = true;
            break;
        }
        if (step == SSLObject::StepFailed) break;
        const uint32_t wait = timeLeft(start, timeout);
        if (wait == 0) break;
        const int received = in->recv(buffer.data(), static_cast<uint32_t>(buffer.size()), wait);
        if (received < 0 || (received == 0 && in->getStatus() != NetStatus_connected)) break;
        if (received > 0) tls->writeCiphertext(buffer.data(), static_cast<size_t>(received));
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        callerDriving.store(false);
        if (done) {
            // Receives after the handshake are armed on demand again.
            innerRecvPending = false;
        } else if (!failed.load()) {
            // The rest goes on through the inner socket's completions.
            armInnerRecvLocked(in, kHandshakeRecvSize);
        }
    }
    if (!done) return false;
    markHandshakeDone();
    // Plaintext queued meanwhile, ciphertext already read past the handshake.
    advanceHandshake();
    return true;
}

}  // namespace Network
}  // namespace Public
