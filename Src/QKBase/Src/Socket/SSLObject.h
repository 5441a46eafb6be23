#ifndef __QKBASE_SOCKET_SSLOBJECT_H__
#define __QKBASE_SOCKET_SSLOBJECT_H__

// Private: the OpenSSL state of one TLS socket. The connection never touches
// the network: it reads the peer's ciphertext from one memory buffer and
// writes its own into another. One mutex serialises every call into them.

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "SSLContext.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

class BASE_API SSLObject {
public:
    enum StepResult { StepDone, StepWaiting, StepFailed };
    // The outcome of a read: plaintext bytes, or why there were none.
    struct ReadResult {
        int bytes = 0;
        bool fatal = false;
        // The peer's close_notify: nothing more will come.
        bool closed = false;
        std::string reason;
    };

    // Client: host is matched against the certificate (empty: chain only).
    // Server: context holds the certificate and key.
    SSLObject(const std::shared_ptr<SSLContext>& context, bool server, const std::string& host);
    virtual ~SSLObject();
    SSLObject(const SSLObject&) = delete;
    SSLObject& operator=(const SSLObject&) = delete;

    // False when the buffers, the connection or the host could not be set.
    bool valid() const { return connection != nullptr; }

    // 0 for null data or length 0, else SSL_write's result (<= 0: failed,
    // with the reason in failure).
    int doSSLWrite(const char* data, int len, std::string* failure = nullptr);
    ReadResult doSSLRead(char* data, int len);
    // One handshake step; a failure names the verify error when there is one.
    StepResult doHandshakeStep(std::string& failure);
    // Feeds the peer's ciphertext.
    void writeCiphertext(const char* data, size_t len);
    // Takes up to max bytes of the ciphertext waiting for the peer; empty
    // when there is none.
    Public::Base::SharedBuffer readCiphertext(size_t max);
    bool hasCiphertext();
    // Writes our close_notify; false when the connection cannot close cleanly.
    bool writeCloseNotify();

private:
    std::mutex mutex;
    BIO* readBuffer = nullptr;
    BIO* writeBuffer = nullptr;
    std::shared_ptr<SSLContext> context;
    SSL* connection = nullptr;
};

}  // namespace Network
}  // namespace Public

#endif
