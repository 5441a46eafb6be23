#ifndef __QKBASE_SOCKET_SOCKETSENDDATA_H__
#define __QKBASE_SOCKET_SOCKETSENDDATA_H__

// Private: what one asynchronous send carries, in any of the socket's five
// forms, how far it got, and the callback that reports it. The TCP and UDP
// sends share it.

#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "Socket/Socket.h"

#include <asio.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class SocketSendData {
public:
    typedef Public::Network::Socket Socket;

    // Each takes the data and its callback; false when there is nothing to
    // send (the call is then refused).
    bool take(const Public::Base::SharedBuffer& data, const Socket::SendedCallback& callback);
    bool take(const std::shared_ptr<Socket::SendBuffer>& data, const Socket::SendedBufferCallback& callback);
    bool take(const std::vector<Socket::SBuf>& data, const Socket::SendedSBufCallback& callback);
    bool take(const std::vector<std::shared_ptr<Socket::SendBuffer>>& data,
              const Socket::SendedBufferVectorCallback& callback);
    bool take(const std::list<std::shared_ptr<Socket::SendBuffer>>& data,
              const Socket::SendedBufferListCallback& callback);

    // True when everything is written; else fills out with the unsent rest.
    bool unsent(std::vector<asio::const_buffer>& out);
    // True with the rest in out when it is one piece (the single forms with
    // bytes left), which needs no list.
    bool unsentPiece(asio::const_buffer& out);
    // True while bytes are left to write.
    bool left()
    {
        asio::const_buffer piece;
        if (unsentPiece(piece)) return true;
        std::vector<asio::const_buffer> rest;
        return !unsent(rest);
    }
    // Counts n more bytes as written.
    void book(size_t n);
    // The bytes booked so far.
    uint64_t booked() const { return total; }
    // Calls the callback with count (once; later calls do nothing), then lets
    // go of the data.
    void report(const Socket::WeakSocket& socket, int count);

private:
    enum Form { SharedForm, SendBufferForm, PiecesForm, VectorForm, ListForm };
    Form form = SharedForm;
    uint64_t total = 0;
    bool reported = false;
    // The next unfinished element of a gathered form.
    size_t index = 0;

    Public::Base::SharedBuffer buffer;
    Socket::SendedCallback bufferCallback;
    SafeSharedPtr<Socket::SendBuffer> sendBuffer;
    Socket::SendedBufferCallback sendBufferCallback;
    std::vector<Socket::SBuf> pieces;
    Socket::SendedSBufCallback piecesCallback;
    std::vector<std::shared_ptr<Socket::SendBuffer>> bufferVector;
    Socket::SendedBufferVectorCallback bufferVectorCallback;
    std::list<std::shared_ptr<Socket::SendBuffer>> bufferList;
    std::list<std::shared_ptr<Socket::SendBuffer>>::iterator listPosition;
    Socket::SendedBufferListCallback bufferListCallback;
};

#endif
