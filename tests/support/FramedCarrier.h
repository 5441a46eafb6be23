/*
 * Carries each virtual socket over its own link as length-prefixed frames. attach() records the
 * pair, marks the virtual socket connected and starts the receive loop; sends are queued per link
 * and go out in a chain, each completion posting the next frame; received chunks are cut back into
 * payloads for inputSocketRecvData. The carrier's mutex guards the map, a Link's mutex its queue
 * and sending flag. Callbacks refer weakly to the carrier, the virtual socket and the Link, so a
 * pending one does not keep them alive.
 */
#pragma once
// A transport of virtual sockets for tests and benchmarks: each virtual
// socket rides on a connected library socket (the link), every send as one
// frame of a 4-byte big-endian length and the bytes. The far end is
// frame_bridge.py, or another FramedCarrier on the other end of the link.

#include "Socket/VirtualSocketManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class FramedCarrier : public Public::Network::VirtualSocketManager {
public:
    explicit FramedCarrier(const std::shared_ptr<Public::Network::IOWorker>& worker) : VirtualSocketManager(worker) {}

    // A connected virtual socket riding on link.
    std::shared_ptr<Public::Network::VirtualSocket> attach(const std::shared_ptr<Public::Network::Socket>& link)
    {
        using namespace Public::Network;
        std::shared_ptr<Link> state = std::make_shared<Link>();
        state->link = link;
        std::shared_ptr<VirtualSocket> socket = createSocket1(link->getOtherAddr(), AllocSocketHandle());
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The map holds the lasting reference to the Link. The entry is made before the socket
            // turns connected, because a send that finds no entry is dropped.
            links[socket.get()] = state;
        }
        // The carrier must already be owned by a shared_ptr here, as shared_from_this() requires.
        std::weak_ptr<FramedCarrier> self = std::static_pointer_cast<FramedCarrier>(shared_from_this());
        std::weak_ptr<VirtualSocket> weakSocket = socket;
        link->setDisconnectCallback([weakSocket](const Socket::WeakSocket&, const std::string&) {
            std::shared_ptr<VirtualSocket> gone = weakSocket.lock();
            if (gone) gone->updateStatus(NetStatus_notconnected);
        });
        socket->updateStatus(NetStatus_connected);
        receive(self, weakSocket, state);
        return socket;
    }

    void doSocketSendData(const std::shared_ptr<Public::Network::Socket>& socket,
                          const std::shared_ptr<Public::Network::VirtualSendBuffer>& request) override
    {
        std::shared_ptr<Link> state = linkOf(socket.get());
        if (!state) return;
        bool start = false;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->queue.push_back(request);
            // Only the caller that finds the chain idle starts it. With sends A and B in quick
            // succession, A starts it and B just waits in the queue until A's completion takes it.
            start = !state->sending;
            state->sending = true;
        }
        // Called with the lock released, since sendNext() takes the same mutex.
        if (start) sendNext(state);
    }

private:
    struct Link {
        std::shared_ptr<Public::Network::Socket> link;
        std::mutex mutex;
        std::deque<std::shared_ptr<Public::Network::VirtualSendBuffer>> queue;
        bool sending = false;
        // Bytes of the frame being gathered, its length prefix included; empty between frames.
        // Only the receive callback uses it, and one receive is asked for at a time, so it has no
        // lock.
        std::string pending;
    };

    std::shared_ptr<Link> linkOf(const Public::Network::Socket* socket)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = links.find(socket);
        return found == links.end() ? nullptr : found->second;
    }

    // One frame on the link at a time, so frames never interleave.
    static void sendNext(const std::shared_ptr<Link>& state)
    {
        using namespace Public::Network;
        std::shared_ptr<VirtualSendBuffer> request;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (state->queue.empty()) {
                // Cleared under the same lock as the empty check: a request queued meanwhile is
                // either seen here or finds the flag false and starts a new chain.
                state->sending = false;
                return;
            }
            request = state->queue.front();
            state->queue.pop_front();
        }
        // The bytes go out from the request itself, behind their length.
        const uint32_t length = request->bufferlen();
        // On the heap and captured by the callback, because the frame only points at these four
        // bytes until the send completes. A payload of 5 bytes gets 00 00 00 05.
        std::shared_ptr<uint32_t> prefix = std::make_shared<uint32_t>(htonl(length));
        const std::vector<Socket::SBuf> frame = {Socket::SBuf(reinterpret_cast<const char*>(prefix.get()), 4),
                                                 Socket::SBuf(request->bufferaddr(), length)};
        std::weak_ptr<Link> weak = state;
        const bool posted = state->link->async_send(
            frame, [weak, request, prefix, length](const Socket::WeakSocket&, const std::vector<Socket::SBuf>&, int) {
                request->appendBufferReadPos(static_cast<int>(length));
                request->doSendResult();
                std::shared_ptr<Link> again = weak.lock();
                if (again) sendNext(again);
            });
        if (!posted) {
            // A frame that was not posted has its result reported here, with its read position not
            // advanced; the flag is cleared so that a later send can start the chain again.
            request->doSendResult();
            std::lock_guard<std::mutex> guard(state->mutex);
            state->sending = false;
        }
    }

    static void receive(const std::weak_ptr<FramedCarrier>& self, const std::weak_ptr<Public::Network::VirtualSocket>& socket,
                        const std::shared_ptr<Link>& state)
    {
        using namespace Public::Network;
        std::weak_ptr<Link> weakState = state;
        state->link->async_recv(
            [self, socket, weakState](const Socket::WeakSocket&, const Public::Base::SharedBuffer& data) {
                std::shared_ptr<FramedCarrier> carrier = self.lock();
                std::shared_ptr<VirtualSocket> target = socket.lock();
                std::shared_ptr<Link> state = weakState.lock();
                // With one of the three gone the loop ends, as no further receive is asked for.
                if (!carrier || !target || !state) return;
                // Whole frames inside this chunk go straight from it; only a
                // frame cut by the chunk's end is gathered in pending.
                const char* at = data.buf();
                size_t left = data.size();
                while (left > 0) {
                    if (state->pending.size() < 4) {
                        // The prefix itself may be cut: with 2 of its bytes in pending, the next
                        // chunk gives at most 2 more before the length is read.
                        const size_t take = std::min(left, 4 - state->pending.size());
                        state->pending.append(at, take);
                        at += take;
                        left -= take;
                        if (state->pending.size() < 4) break;
                    }
                    uint32_t length;
                    std::memcpy(&length, state->pending.data(), 4);
                    length = ntohl(length);
                    const size_t have = state->pending.size() - 4;
                    // Also true for a zero length with nothing left in the chunk, so an empty
                    // frame is delivered as soon as its prefix is complete.
                    if (have == 0 && left >= length) {
                        carrier->inputSocketRecvData(target, Public::Base::SharedBuffer(at, length));
                        at += length;
                        left -= length;
                        state->pending.clear();
                        continue;
                    }
                    // Never takes bytes of the next frame: with length 10, 4 gathered and 20 left,
                    // it takes 6, and the other 14 go round the loop again.
                    const size_t take = std::min(left, static_cast<size_t>(length) - have);
                    state->pending.append(at, take);
                    at += take;
                    left -= take;
                    if (state->pending.size() - 4 == length) {
                        carrier->inputSocketRecvData(target, Public::Base::SharedBuffer(state->pending.data() + 4, length));
                        state->pending.clear();
                    }
                }
                // Asked for only after the whole chunk is used up, which keeps the payloads in
                // stream order.
                receive(self, socket, state);
            },
            1 << 16);
    }

    std::mutex mutex;
    std::map<const Public::Network::Socket*, std::shared_ptr<Link>> links;
};

}  // namespace TestSupport
