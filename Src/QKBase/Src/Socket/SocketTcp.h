#ifndef __QKBASE_SOCKET_SOCKETTCP_H__
#define __QKBASE_SOCKET_SOCKETTCP_H__

// Private: the TCP stream socket and its operation objects.

#include "Base/Function.h"
#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "Base/Timer.h"
#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"
#include "ClosingKeeper.h"
#include "SocketNative.h"
#include "SocketSendData.h"
#include "TcpStream.h"

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TcpConnectManager;
class TcpRecvCallback;
class TcpSendCallback;

class _Socket_Tcp : public _Socket_Native,
                    public Public::Network::ThreadUsed,
                    public std::enable_shared_from_this<_Socket_Tcp> {
public:
    typedef Public::Network::IOWorker IOWorker;
    typedef Public::Network::NetAddr NetAddr;

    _Socket_Tcp(const std::shared_ptr<IOWorker>& worker, Public::Network::InetType inet, bool accepted);
    // Takes over other's descriptor onto this worker's loop; throws when that fails.
    _Socket_Tcp(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<_Socket_Tcp>& other);
    ~_Socket_Tcp() override;

    bool disconnect() override;
    bool bind(const NetAddr& addr, bool reuseaddr) override;
    bool getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const override;
    bool setSocketBuffer(uint32_t sendSize, uint32_t recvSize) override;
    bool async_connect(const NetAddr& addr, const ConnectedCallback& callback, uint32_t timeout) override;
    bool connect(const NetAddr& addr, uint32_t timeout) override;
    bool setDisconnectCallback(const DisconnectedCallback& callback) override;
    bool async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback) override;
    bool async_recv(const ReceivedCallback& callback, int maxlen) override;
    int recv(char* buffer, uint32_t length, uint32_t timeout) override;
    bool async_send(const Public::Base::SharedBuffer& data, const SendedCallback& callback) override;
    bool async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback) override;
    bool async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback) override;
    bool async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                    const SendedBufferVectorCallback& callback) override;
    bool async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                    const SendedBufferListCallback& callback) override;
    int send(const char* data, uint32_t length, uint32_t timeout) override;
    SendAtOnce async_send_at_once(const Public::Base::SharedBuffer& data, const SendedCallback& callback) override;
    bool setPeerEndReceived(bool on) override;
    bool disconnectAfter(const Public::Base::SharedBuffer& last) override;
    bool setSocketOpt(int level, int option, const void* value, int length) override;
    // A TCP_INFO read through the socket (the HTTP engine reads one a sweep)
    // also notes when the peer's acknowledged count last moved.
    bool getSocketOpt(int level, int option, void* value, int* length) const override;
    bool peerEndReceived() const { return peerEndAsReceive.load(); }
    Public::Network::NetStatus getStatus() const override;
    Public::Network::NetType getNetType() const override;
    NetAddr getMyAddr() const override;
    NetAddr getOtherAddr() const override;

    void _socketConnected();
    void _socketDisconnect(const std::string& reason);
    // Queues a send of data in any of the five forms; false when not
    // connected or there is nothing to send.
    template <class Data, class Callback>
    bool startSend(const Data& data, const Callback& callback);
    // Starts a send already counted in flight and marked as the one being
    // written, with written bytes of it gone; false (and no longer in
    // flight, the next waiting one started) when it cannot start.
    bool launchSend(const std::shared_ptr<TcpSendCallback>& send, size_t written);
    // Starts a send counted in flight, or leaves it waiting behind the one
    // being written; false when it could not start.
    bool queueOrLaunch(const std::shared_ptr<TcpSendCallback>& send);
    // The send being written is done: the next waiting one starts.
    void nextSend();
    // A send failed: the waiting ones go unsent (the socket is ending).
    void dropWaitingSends();

    // The asio socket (null once closed or without a loop).
    std::shared_ptr<TcpStream> nativeSocket() const { return native.getPtr(); }
    // Operations start on the calling thread, one at a time with each other
    // and with the close: none meets a socket being closed, and no socket
    // waits for another's turn.
    std::mutex& startMutex() { return nativeStart; }
    // Runs function on the socket's loop: an operation that could not start
    // reports from there, never inside the call that asked for it. False
    // when the loop has stopped (nothing would ever run it).
    bool reportLater(const std::function<void()>& function);
    // Re-reads the descriptor after asio opened, accepted or closed it.
    void refreshHandle();
    // Opens the native socket for the family when it holds no descriptor, or
    // reopens it when it holds one of another family and is not connected.
    void openFor(const asio::ip::tcp& protocol);
    void markSendFailed() { sendFailed.store(true); }
    // Closes at once: orderly (last, then FIN after every queued byte,
    // ended by the closing keeper) unless a send failed or is still being
    // written, or the caller asked for an abort; an abort keeps the reset.
    void closeConnection(const Public::Base::SharedBuffer& last = Public::Base::SharedBuffer());
    // While the last bytes before a close in order are written (the keeper
    // watches): the peer's acknowledged bytes, false once closed; and the
    // abort of a peer that took nothing for too long.
    bool closingProgress(uint64_t& acknowledged);
    void abortClosing();
    // When the peer was last seen to take more, handed to the keeper so that
    // its stall limit counts from there, not from the close.
    Public::Network::ClosingKeeper::Progress peerProgress() const;
    // A send was accepted / has reported or failed.
    void sendStarted() { sendsInFlight.fetch_add(1); }
    void sendEnded() { sendsInFlight.fetch_sub(1); }
    // The descriptor was handed to another socket: failures here are not
    // this socket's to report.
    bool isMovedAway() const { return movedAway.load(); }

private:
    DisconnectedCallback disconnectCallback;
    std::atomic<int32_t> netType;
    std::atomic<int32_t> status;
    SafeSharedPtr<IOWorker::IOWorkerContent> content;
    // The loop the socket was built on, kept for the socket's life: every
    // completion and late report of this socket runs on its one thread.
    std::shared_ptr<asio::io_context> loop;
    SafeSharedPtr<TcpStream> native;
    std::atomic<bool> sendFailed{false};
    std::atomic<bool> lingerSet{false};
    std::atomic<bool> abortAtClose{false};
    std::atomic<int> sendsInFlight{0};
    std::atomic<bool> movedAway{false};
    std::atomic<bool> peerEndAsReceive{false};
    std::mutex nativeStart;
    void notePeerProgress(uint64_t acknowledged) const;
    mutable std::mutex progressMutex;
    mutable Public::Network::ClosingKeeper::Progress lastProgress;
    // One send is written at a time; the ones accepted meanwhile wait here
    // in order (under nativeStart), so a short write's rest goes out before
    // any later send's first byte.
    bool sendWriting = false;
    std::deque<std::shared_ptr<TcpSendCallback>> waitingSends;
    // Two receives of the data form, made once and used in turn (under
    // nativeStart): the receive asked from inside one's callback takes the
    // other, so a connection reading request after request makes none.
    std::shared_ptr<TcpRecvCallback> keptReceives[2];
    unsigned int nextKept = 0;
};

// One asynchronous connect, with its time-out registration.
class TcpConnectCallback : public Public::Network::IOWorker::StrandObject,
                           public std::enable_shared_from_this<TcpConnectCallback> {
public:
    TcpConnectCallback(const Public::Network::Socket::ConnectedCallback& callback, const std::weak_ptr<_Socket_Tcp>& sock,
                       uint64_t timeout, const Public::Network::NetAddr& addr);
    ~TcpConnectCallback() override;

    void start();
    void doObject() override;
    void doConnect(const Public::Base::ErrorInfo& err, const asio::ip::tcp::endpoint& ep);
    void connectCallbackPtr(const std::error_code& ec);
    void onPoolTimerProc();
    void connectTimeoutCallback(const std::shared_ptr<Public::Network::IOWorker::EventParam>&);

private:
    Public::Network::Socket::ConnectedCallback callback;
    std::weak_ptr<_Socket_Tcp> socket;
    uint64_t timeout;
    std::atomic<uint64_t> startTime{0};
    Public::Network::NetAddr address;
    SafeSharedPtr<TcpConnectManager> manager;
    std::atomic<bool> finished{false};
    std::atomic<bool> reported{false};
};

// The process-wide connect time-out checker; lives while connects exist.
class TcpConnectManager {
public:
    TcpConnectManager();
    ~TcpConnectManager();

    void addTcpConnectCallback(const std::shared_ptr<TcpConnectCallback>& obj);
    void delTcpConnectCallback(TcpConnectCallback* obj);
    void onPoolTimerProc(unsigned long);
    size_t pendingCount();

private:
    std::mutex mutex;
    std::map<TcpConnectCallback*, std::weak_ptr<TcpConnectCallback>> pending;
    std::shared_ptr<Public::Base::Timer> timer;
};

class TcpRecvCallback : public TcpReadTarget, public std::enable_shared_from_this<TcpRecvCallback> {
public:
    TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const std::shared_ptr<Public::Network::Socket::RecvBuffer>& buffer,
                    const Public::Network::Socket::ReceivedBufferCallback& callback);
    TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const Public::Network::Socket::ReceivedCallback& callback);

    // Reserves the own buffer; false when that fails.
    bool reserve(int maxlen);
    // False when nothing was started and no callback will come (the socket
    // was closed by its owner, or its worker has gone).
    bool start();
    // As start, under the socket's start mutex, on its native socket.
    void startOn(TcpStream& native);
    void recvCallbackPtr(const std::error_code& ec, size_t n);
    void readDone(const std::error_code& ec, size_t n) override { recvCallbackPtr(ec, n); }

    // A socket's kept receive: taken (under the socket's start mutex) for
    // one receive at a time, set free once its callback has returned.
    bool kept = false;
    std::atomic<bool> inUse{false};
    // Takes the kept receive for the next one with callback (false: in use).
    bool take(const Public::Network::Socket::ReceivedCallback& callback);
    // Sets the kept receive free again; the callback and the bytes go with
    // their holders.
    void setFree();

private:
    TcpStream::ReadOp read;
    std::weak_ptr<_Socket_Tcp> socket;
    // Into the caller's buffer, else into the own one.
    bool callerForm = false;
    char* destination = nullptr;
    int32_t capacity = 0;
    SafeSharedPtr<Public::Network::Socket::RecvBuffer> callerBuffer;
    Public::Network::Socket::ReceivedBufferCallback bufferCallback;
    Public::Base::SharedBuffer ownBuffer;
    Public::Network::Socket::ReceivedCallback dataCallback;
};

class TcpSendCallback : public std::enable_shared_from_this<TcpSendCallback> {
public:
    explicit TcpSendCallback(const std::weak_ptr<_Socket_Tcp>& sock) : socket(sock) {}

    // Writes what is left (the first part, or the rest after a short write);
    // false as TcpRecvCallback::start.
    bool start();
    void sendCallbackPtr(const std::error_code& ec, size_t n);

    SocketSendData data;

private:
    // Starts the asynchronous write of rest; false as start.
    template <class Buffers>
    bool write(const std::shared_ptr<_Socket_Tcp>& sock, const Buffers& rest);
    void report(const std::shared_ptr<_Socket_Tcp>& sock);

    std::weak_ptr<_Socket_Tcp> socket;
};

#endif
