#pragma once
// A transport of virtual sockets for tests and benchmarks: each virtual
// socket rides on a connected library socket (the link), every send as one
// frame of a 4-byte big-endian length and the bytes. The far end is
// frame_bridge.py, or another FramedCarrier on the other end of the link.

#include "Socket/VirtualSocketManager.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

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
            links[socket.get()] = state;
        }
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
            start = !state->sending;
            state->sending = true;
        }
        if (start) sendNext(state);
    }

private:
    struct Link {
        std::shared_ptr<Public::Network::Socket> link;
        std::mutex mutex;
        std::deque<std::shared_ptr<Public::Network::VirtualSendBuffer>> queue;
        bool sending = false;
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
                state->sending = false;
                return;
            }
            request = state->queue.front();
            state->queue.pop_front();
        }
        const uint32_t length = request->bufferlen();
        Public::Base::SharedBuffer frame;
        const uint32_t prefix = htonl(length);
        frame.__append(&prefix, 4, __FUNCTION__, __LINE__);
        frame.__append(request->bufferaddr(), length, __FUNCTION__, __LINE__);
        std::weak_ptr<Link> weak = state;
        const bool posted = state->link->async_send(
            frame, [weak, request, length](const Socket::WeakSocket&, const Public::Base::SharedBuffer&, int) {
                request->appendBufferReadPos(static_cast<int>(length));
                request->doSendResult();
                std::shared_ptr<Link> again = weak.lock();
                if (again) sendNext(again);
            });
        if (!posted) {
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
                if (!carrier || !target || !state) return;
                state->pending.append(data.buf(), data.size());
                size_t at = 0;
                while (state->pending.size() - at >= 4) {
                    uint32_t length;
                    std::memcpy(&length, state->pending.data() + at, 4);
                    length = ntohl(length);
                    if (state->pending.size() - at - 4 < length) break;
                    carrier->inputSocketRecvData(
                        target, Public::Base::SharedBuffer(state->pending.data() + at + 4, length));
                    at += 4 + length;
                }
                state->pending.erase(0, at);
                receive(self, socket, state);
            },
            1 << 16);
    }

    std::mutex mutex;
    std::map<const Public::Network::Socket*, std::shared_ptr<Link>> links;
};

}  // namespace TestSupport
