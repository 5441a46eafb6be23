#ifndef __QKBASE_SOCKET_SSLSOCKETIMPL_H__
#define __QKBASE_SOCKET_SSLSOCKETIMPL_H__

// Private: TLS over a connected stream socket. Ciphertext is pumped between
// the OpenSSL memory buffers and the inner socket; plaintext sends made
// before the handshake ends wait and go out after it, in order; send and
// receive completions run on the worker's strand. Every call of a caller's
// callback runs inside the socket's callback guard, with no lock held.
// Lock order: the socket's mutex, then the SSLObject's.

#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "ClosingKeeper.h"
#include "SSLObject.h"
#include "SSLSocketAuthenTimerObj.h"
#include "SSLSocketAuthenTimerObjManager.h"
#include "SSLSocketRequests.h"
#include "Socket/CallbackScope.h"
#include "Socket/Socket.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Public {
namespace Network {

class BASE_API SSLSocketImpl : public Socket,
                               public SSLSocketAuthenTimerObj,
                               public std::enable_shared_from_this<SSLSocketImpl> {
public:
    explicit SSLSocketImpl(const std::shared_ptr<Socket>& inner);
    ~SSLSocketImpl() override;

    bool disconnect() override;
    bool getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const override;
    bool setSocketBuffer(uint32_t sendSize, uint32_t recvSize) override;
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
    InetType inet() const override;
    int getHandle() const override;
    NetStatus getStatus() const override;
    NetType getNetType() const override;
    NetAddr getMyAddr() const override;
    NetAddr getOtherAddr() const override;
    bool setSocketOpt(int level, int option, const void* value, int length) override;
    bool getSocketOpt(int level, int option, void* value, int* length) const override;
    bool handshake(uint32_t timeout) override;
    bool asyncHandshake(const HandshakeCallback& callback, uint32_t timeout) override;
    bool isSSLSocket() override { return true; }
    bool setPeerEndReceived(bool on) override;
    void onPoolAuthenTimerProc() override;

    // Builds the TLS state (server: context set, client: host); a server
    // then feeds initialData. Called by the factories only.
    bool open(const std::shared_ptr<SSLContext>& context, bool server, const std::string& host,
              const Public::Base::SharedBuffer& initialData);

    // Inner receives during the handshake, and the largest ciphertext chunk.
    static constexpr int kHandshakeRecvSize = 0x20000;
    // One blocking inner call waits at most this long, whatever the time-out.
    static constexpr uint64_t kLongestInnerWait = 60000;

    // A close in order whose alert waits behind ciphertext still queued
    // ends when the peer has taken no byte for this long: the closing
    // keeper's one limit. Tests shorten it.
    static constexpr uint32_t kCloseStallLimitMs = ClosingKeeper::kStallLimitMs;
    static std::atomic<uint32_t>& closeStallLimitMs();

    // The completion of every inner receive.
    void onSocketRecvCallback(const WeakSocket& inner, const Public::Base::SharedBuffer& data);
    // The inner socket's empty receive: the peer ended its side.
    void onInnerPeerEnd();
    // False once disconnected or broken: queued completions then stay silent.
    bool isOpen() const { return static_cast<bool>(state.getPtr()) && !failed.load(); }
    // Runs a caller's callback inside the callback guard; skipped once
    // disconnect() has begun, which waits for one under way elsewhere.
    template <typename Call>
    void callBack(const Call& call)
    {
        CallbackScope scope(*callbacks);
        if (scope.entered()) call();
    }

private:
    // The user's disconnect callback, shared with the inner socket's report
    // so that a connection is reported lost once. It runs inside the
    // socket's callback guard, which it shares: the inner socket may report
    // after this socket is gone.
    struct DisconnectReport {
        explicit DisconnectReport(const std::shared_ptr<ThreadUsed>& guard) : callbacks(guard) {}
        const std::shared_ptr<ThreadUsed> callbacks;
        std::mutex mutex;
        DisconnectedCallback callback;
        bool reported = false;
        void fire(const WeakSocket& from, const std::string& reason);
    };

    bool queueSend(const std::shared_ptr<SocketSendInfo>& request);
    // Encrypts the request and queues its ciphertext; the caller holds the
    // socket's mutex. False (with the reason) on a fatal TLS error.
    bool encryptLocked(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<SocketSendInfo>& request,
                       std::string& failure);
    void drainLocked(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<SocketSendInfo>& request);
    static void drainInto(const std::shared_ptr<SSLObject>& tls, std::vector<std::shared_ptr<SendBuffer>>& chunks);
    // Sends ciphertext the connection made on its own (handshake, alerts).
    void poolBioReadAndSend();
    void poolBioSend();
    void onSocketSendCallback();
    void doBioReadAndPostRecv();
    // Completes the waiting receives empty once the peer's side has ended
    // and its last plaintext is read; the caller holds the socket's mutex.
    void completeReceivesAtPeerEndLocked();
    bool queueRecv(const std::shared_ptr<SocketRecvInfo>& request);
    // A flush, a handshake step, the waiting plaintext once done, a flush.
    void advanceHandshake();
    // One handshake step; a failure is logged once.
    SSLObject::StepResult stepHandshake(const std::shared_ptr<SSLObject>& tls);
    void markHandshakeDone();
    // Claims the handshake for the caller's thread when nothing of it runs
    // elsewhere: no inner receive armed, no ciphertext queued, no async form.
    bool claimHandshakeForCaller();
    // Runs the handshake with the inner socket's blocking calls until done,
    // failed, broken or out of time; false when it is not done.
    bool driveHandshakeOnCaller(const std::shared_ptr<Socket>& in, uint64_t start, uint32_t timeout);
    bool flushCiphertextBlocking(const std::shared_ptr<SSLObject>& tls, const std::shared_ptr<Socket>& in,
                                 uint64_t start, uint32_t timeout);
    void writeWaitingPlaintext();
    // Arms the handshake's first inner receive once.
    void armFirstInnerRecv(const std::shared_ptr<Socket>& in);
    bool armInnerRecvLocked(const std::shared_ptr<Socket>& in, int size);
    // A fatal TLS error after the handshake: reported once, connection dropped.
    void failConnection(const std::string& reason);
    // Reports the end of the connection once and disconnects.
    void endConnection(const std::string& reason);
    // Ends the connection in order: the close_notify queued behind the
    // ciphertext still on its way, then the FIN. False when the end must
    // be an abort (the caller's data unsent, a broken or unfinished TLS
    // connection, an inner socket that takes no more).
    bool closeInOrder(const std::shared_ptr<Socket>& in);
    void leaveManager();
    // Under handshakeMutex: the asynchronous handshake's callback, taken
    // for its one report.
    HandshakeCallback takeHandshakeCallback();

    SafeSharedPtr<Socket> inner;
    SafeSharedPtr<SSLObject> state;
    std::atomic<bool> handshakeDone{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> firstRecvArmed{false};
    // Set by the first disconnect, which decides between order and abort.
    std::atomic<bool> closeDecided{false};
    // The caller set linger {on, 0}: the close is an abort, no close_notify.
    std::atomic<bool> abortAsked{false};
    // The peer's end comes to the receives (set by setPeerEndReceived); the
    // inner stream has ended (its empty receive came); the peer's
    // close_notify has been read.
    std::atomic<bool> peerEndAsReceive{false};
    std::atomic<bool> innerEnded{false};
    std::atomic<bool> closeNotifyRead{false};
    // Set while a blocking handshake does its own I/O: other threads then
    // leave the handshake and the outgoing ciphertext alone.
    std::atomic<bool> callerDriving{false};
    // Every call of a caller's callback runs inside it (CallbackScope);
    // disconnect() quits it, closes, then waits for calls on other threads.
    const std::shared_ptr<ThreadUsed> callbacks;
    std::shared_ptr<DisconnectReport> disconnectReport;

    std::mutex mutex;
    bool innerRecvPending = false;
    std::list<std::shared_ptr<SocketSendInfo>> waitingPlaintext;
    std::list<std::shared_ptr<SocketSendInfo>> sendQueue;
    std::list<std::shared_ptr<SocketRecvInfo>> recvQueue;
    std::shared_ptr<SocketSendInfo> sendInFlight;

    // Wakes a blocking handshake as soon as another thread completes it.
    std::mutex handshakeDoneMutex;
    std::condition_variable handshakeDoneChanged;

    // Held while the tick decides the handshake's report; never while the
    // handshake steps or a callback runs.
    std::mutex handshakeMutex;
    HandshakeCallback handshakeCallback;
    bool handshakeRegistered = false;
    std::atomic<uint64_t> handshakeStart{0};
    std::atomic<uint64_t> handshakeTimeout{0};
    SafeSharedPtr<SSLSocketAuthenTimerObjManager> timeOutManager;
};

}  // namespace Network
}  // namespace Public

#endif
