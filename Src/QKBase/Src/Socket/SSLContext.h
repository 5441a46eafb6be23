#ifndef __QKBASE_SOCKET_SSLCONTEXT_H__
#define __QKBASE_SOCKET_SSLCONTEXT_H__

// Private: shared OpenSSL contexts. Building a context (provider fetches,
// the trust store, PEM parsing) costs far more than a connection, so the
// process keeps one client context and one server context per
// certificate/key text, the latter only while connections use it.

#include "Base/Defs.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace Public {
namespace Network {

class BASE_API SSLContext {
public:
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Verifies servers against the system's default trust anchors.
    static std::shared_ptr<SSLContext> client();
    // Null (with a WARN line saying why) for an empty or unreadable
    // certificate, a key that is empty, encrypted, not RSA or not the
    // certificate's.
    static std::shared_ptr<SSLContext> server(const std::string& cert, const std::string& key);

    SSL_CTX* get() const { return context; }

private:
    explicit SSLContext(SSL_CTX* ctx) : context(ctx) {}
    static std::shared_ptr<SSLContext> buildServer(const std::string& cert, const std::string& key);

    SSL_CTX* context;
};

// Loads the TLS library once per process.
BASE_API void initSSLLibrary();

// The reason of OpenSSL's last error on this thread (and clears the queue).
BASE_API std::string takeSSLErrorText(const char* fallback);

}  // namespace Network
}  // namespace Public

#endif
