#ifndef __QKBASE_SOCKET_TCPSTREAM_H__
#define __QKBASE_SOCKET_TCPSTREAM_H__

// Private: the asio TCP socket of _Socket_Tcp, with a receive that tells the
// loop when it has drained the socket; and the listener's, with an accept
// whose peers are close-on-exec.
//
// asio's own receive keeps trying a read at once when the next one is asked,
// unless the last one met the end of the stream; on a connection that
// answers one request at a time, the read asked right after the answer meets
// EAGAIN nearly always, and only the second one, after the readiness event,
// gets the next request. This receive asks the kernel what is left after
// each read (TCP_INQ, which counts a pending end of stream too) and, when
// nothing is (and no reset waits, which TCP_INQ does not count), tells the
// loop the socket is drained: the next one waits for
// the next readiness event of the descriptor instead. A readiness event that
// comes in the meantime lets the next one read at once again, as asio's own.

#include <asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <type_traits>

static_assert(std::is_same<asio::detail::reactor, asio::detail::epoll_reactor>::value,
              "the TCP receive is written for asio's epoll loop");

// What a TcpStream receive reports to.
class TcpReadTarget {
public:
    virtual ~TcpReadTarget() {}
    virtual void readDone(const std::error_code& ec, size_t n) = 0;
};

// What a TcpStream accept reports to: the peer's descriptor, or -1 and the
// error. The target owns the descriptor from the call.
class TcpAcceptTarget {
public:
    virtual ~TcpAcceptTarget() {}
    virtual void acceptDone(const std::error_code& ec, int peer) = 0;
};

class TcpStream : public asio::ip::tcp::socket {
public:
    explicit TcpStream(asio::io_context& loop)
        : asio::ip::tcp::socket(loop), reactor(asio::use_service<asio::detail::epoll_reactor>(loop))
    {
    }

    // One receive: lives inside its target, which it keeps alive from its
    // start until its completion has run (or the loop has dropped it).
    class ReadOp : public asio::detail::reactor_op {
    public:
        ReadOp() : asio::detail::reactor_op(std::error_code(), &ReadOp::perform, &ReadOp::complete) {}

        char* data = nullptr;
        size_t size = 0;

    private:
        friend class TcpStream;

        static status perform(asio::detail::reactor_op* base)
        {
            ReadOp* op = static_cast<ReadOp*>(base);
            iovec area{op->data, op->size};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &area;
            message.msg_iovlen = 1;
            while (true) {
                message.msg_control = op->askRest ? control : nullptr;
                message.msg_controllen = op->askRest ? sizeof(control) : 0;
                const ssize_t got = ::recvmsg(op->descriptor, &message, 0);
                if (got > 0) {
                    op->ec_ = std::error_code();
                    op->bytes_transferred_ = static_cast<size_t>(got);
                    return emptied(message) && !stillReady(op->descriptor) ? done_and_exhausted : done;
                }
                if (got == 0) {
                    // The end stays readable, and no readiness event comes
                    // again: the next receive reads it at once.
                    op->ec_ = asio::error::eof;
                    op->bytes_transferred_ = 0;
                    return done;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
                op->ec_ = std::error_code(errno, asio::error::get_system_category());
                op->bytes_transferred_ = 0;
                return done;
            }
        }

        // True when the kernel said nothing is left to read: no bytes and no
        // end of stream (which it counts as one byte to read).
        static bool emptied(msghdr& message)
        {
            for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
                if (entry->cmsg_level == SOL_TCP && entry->cmsg_type == TCP_CM_INQ) {
                    int rest = 0;
                    std::memcpy(&rest, CMSG_DATA(entry), sizeof(rest));
                    return rest == 0;
                }
            }
            return false;
        }

        // TCP_INQ does not count a reset: one that came with the data, in the
        // same readiness event, would raise no event again. Asked only once
        // the kernel said nothing is left to read.
        static bool stillReady(int descriptor)
        {
            pollfd entry{descriptor, POLLIN | POLLRDHUP, 0};
            return ::poll(&entry, 1, 0) != 0;
        }

        // owner is null when the loop drops the operation without running it.
        static void complete(void* owner, asio::detail::scheduler_operation* base, const std::error_code&, size_t)
        {
            ReadOp* op = static_cast<ReadOp*>(base);
            // The target holds this operation: it may go with the last
            // reference, so nothing here touches op after the call.
            std::shared_ptr<TcpReadTarget> target = std::move(op->target);
            const std::error_code ec = op->ec_;
            const size_t n = op->bytes_transferred_;
            if (owner != nullptr && target) target->readDone(ec, n);
        }

        int descriptor = -1;
        // The descriptor reports what is left after each read.
        bool askRest = false;
        std::shared_ptr<TcpReadTarget> target;
    };

    // Errors of one accept that leave the listener as it was (a peer that
    // gave up before its accept, a signal): asio's accept goes on after
    // them too.
    static bool acceptAgain(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO; }

    // One accept on a listening descriptor held by this socket. asio's own
    // accept takes the peer without close-on-exec, and a child any thread
    // starts meanwhile would keep the connection; this one takes it with
    // accept4. Like asio's, it tries at once and then at each readiness
    // event, under the loop's lock of the descriptor, so no peer that came
    // between two accepts waits for the next one to come.
    class AcceptOp : public asio::detail::reactor_op {
    public:
        AcceptOp() : asio::detail::reactor_op(std::error_code(), &AcceptOp::perform, &AcceptOp::complete) {}

    private:
        friend class TcpStream;

        static status perform(asio::detail::reactor_op* base)
        {
            AcceptOp* op = static_cast<AcceptOp*>(base);
            while (true) {
                const int peer = ::accept4(op->descriptor, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    op->ec_ = std::error_code();
                    op->peer = peer;
                    return done;
                }
                if (acceptAgain(errno)) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
                op->ec_ = std::error_code(errno, asio::error::get_system_category());
                return done;
            }
        }

        static void complete(void* owner, asio::detail::scheduler_operation* base, const std::error_code&, size_t)
        {
            AcceptOp* op = static_cast<AcceptOp*>(base);
            std::shared_ptr<TcpAcceptTarget> target = std::move(op->target);
            const std::error_code ec = op->ec_;
            const int peer = op->peer;
            op->peer = -1;
            if (owner != nullptr && target) {
                target->acceptDone(ec, peer);
            } else if (peer >= 0) {
                ::close(peer);
            }
        }

        int descriptor = -1;
        int peer = -1;
        std::shared_ptr<TcpAcceptTarget> target;
    };

    // Starts op; it reports to target on this socket's loop thread, never
    // inside this call. One at a time per op.
    void startAccept(AcceptOp& op, const std::shared_ptr<TcpAcceptTarget>& target)
    {
        asio::detail::reactive_socket_service_base::base_implementation_type& impl = impl_.get_implementation();
        op.target = target;
        op.descriptor = impl.socket_;
        op.peer = -1;
        op.ec_ = std::error_code();
        if ((impl.state_ & asio::detail::socket_ops::non_blocking) == 0 &&
            !asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op.ec_)) {
            reactor.post_immediate_completion(&op, false);
            return;
        }
        reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, &op, false, true);
    }

    // Starts op into its data and size; it reports to target on this
    // socket's loop thread, never inside this call. One at a time per op.
    void startRead(ReadOp& op, const std::shared_ptr<TcpReadTarget>& target)
    {
        asio::detail::reactive_socket_service_base::base_implementation_type& impl = impl_.get_implementation();
        op.target = target;
        op.descriptor = impl.socket_;
        if (restReported != impl.socket_) {
            const int on = 1;
            restAsked = ::setsockopt(impl.socket_, SOL_TCP, TCP_INQ, &on, sizeof(on)) == 0;
            restReported = impl.socket_;
        }
        op.askRest = restAsked;
        op.ec_ = std::error_code();
        op.bytes_transferred_ = 0;
        if ((impl.state_ & asio::detail::socket_ops::non_blocking) == 0 &&
            !asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op.ec_)) {
            reactor.post_immediate_completion(&op, false);
            return;
        }
        reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, &op, false, true);
    }

private:
    asio::detail::epoll_reactor& reactor;
    // The descriptor last told to report what is left after a read, and
    // whether it agreed; a descriptor that did not is read as asio would.
    int restReported = -1;
    bool restAsked = false;
};

#endif
