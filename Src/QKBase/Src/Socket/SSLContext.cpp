/*
 * Builds the OpenSSL contexts that TLS connections are made from and shares them across the
 * process. The client context is made on first use and held by a static pointer from then on.
 * Server contexts are found through weak pointers, so one lives only as long as somebody outside
 * the map holds it. Both paths initialise the library, then keep sContextMutex through lookup and
 * build, so two threads asking for the same context end up with one object.
 */
#include "SSLContext.h"

#include "Base/PrintLog.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace Public {
namespace Network {

namespace {

// Guards sslinitflag only. It is released before sContextMutex is taken, so the two are not
// nested.
std::mutex sslbiomutex;
bool sslinitflag = false;

// Taken at load, before any thread can reach OpenSSL: its exit-time cleanup
// would free OpenSSL's locks and tables while worker threads that outlive
// main may still be inside a handshake.
const bool sNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Guards the map below and the static pointer inside client().
std::mutex sContextMutex;
// Server contexts by the SHA-256 of their certificate and key texts, so no
// key text is kept here.
std::map<std::string, std::weak_ptr<SSLContext>> sServerContexts;

// Passphrase callback for the PEM readers. A length of 0 makes an encrypted key fail to load; with
// no callback OpenSSL would prompt on the terminal and block the thread.
int refusePassphrase(char*, int, int, void*)
{
    return 0;
}

// Gives the raw 32 digest bytes, or an empty string when a step fails. The NUL hashed between the
// texts marks where one ends: without it "ab" with "c" and "a" with "bc" would share a digest and
// so a context.
std::string textDigest(const std::string& cert, const std::string& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string result;
    if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(md, cert.data(), cert.size()) == 1 && EVP_DigestUpdate(md, "\0", 1) == 1 &&
        EVP_DigestUpdate(md, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(md, digest, &length) == 1)
        result.assign(reinterpret_cast<const char*>(digest), length);
    EVP_MD_CTX_free(md);
    return result;
}

// Every certificate of a PEM text, first one first; empty when there is none.
std::vector<X509*> readCertificates(const std::string& text)
{
    std::vector<X509*> certs;
    // The BIO reads the text in place without copying it, so text has to outlive it.
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (in == nullptr) return certs;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, refusePassphrase, nullptr)) certs.push_back(cert);
    BIO_free(in);
    // The end of the text leaves a "no start line" error behind.
    ERR_clear_error();
    return certs;
}

// Logs a failure and returns null, so callers can return it directly. OpenSSL's error queue is per
// thread, so this has to run on the thread that failed, before other OpenSSL calls disturb the
// queue.
std::shared_ptr<SSLContext> refuse(const char* what)
{
    const std::string reason = takeSSLErrorText("");
    logwarn("SSL server %s%s%s", what, reason.empty() ? "" : ": ", reason);
    return nullptr;
}

}  // namespace

void initSSLLibrary()
{
    std::lock_guard<std::mutex> guard(sslbiomutex);
    if (sslinitflag) return;
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    sslinitflag = true;
}

std::string takeSSLErrorText(const char* fallback)
{
    const unsigned long code = ERR_peek_last_error();
    std::string text = fallback;
    if (code != 0) {
        // Null for a code without a registered reason; the formatted text with the numeric code is
        // used then.
        const char* reason = ERR_reason_error_string(code);
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text = reason != nullptr ? reason : buffer;
    }
    ERR_clear_error();
    return text;
}

SSLContext::~SSLContext()
{
    SSL_CTX_free(context);
}

std::shared_ptr<SSLContext> SSLContext::client()
{
    initSSLLibrary();
    std::lock_guard<std::mutex> guard(sContextMutex);
    static std::shared_ptr<SSLContext> shared;
    if (shared) return shared;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return refuse("client context not made");
    SSL_CTX_set_default_verify_paths(ctx);
    // With this a server whose chain does not verify fails the handshake. The host name is set per
    // connection, as this context serves them all.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    shared.reset(new SSLContext(ctx));
    return shared;
}

std::shared_ptr<SSLContext> SSLContext::server(const std::string& cert, const std::string& key)
{
    if (cert.empty() || key.empty()) {
        logwarn("SSL server certificate or key is empty");
        return nullptr;
    }
    initSSLLibrary();
    const std::string id = textDigest(cert, key);
    if (id.empty()) return refuse("certificate digest failed");
    std::lock_guard<std::mutex> guard(sContextMutex);
    // Drops entries whose context is gone, so replaced certificates do not pile up in the map.
    for (auto it = sServerContexts.begin(); it != sServerContexts.end();) {
        if (it->second.expired()) {
            it = sServerContexts.erase(it);
        } else {
            ++it;
        }
    }
    auto found = sServerContexts.find(id);
    if (found != sServerContexts.end()) {
        // Its last user may be letting go right now: then build anew.
        std::shared_ptr<SSLContext> live = found->second.lock();
        if (live) return live;
    }
    std::shared_ptr<SSLContext> made = buildServer(cert, key);
    // Also overwrites an entry that expired between the sweep and lock().
    if (made) sServerContexts[id] = made;
    return made;
}

// Called with sContextMutex held. The first certificate is the server's own and the rest are sent
// as its chain.
std::shared_ptr<SSLContext> SSLContext::buildServer(const std::string& cert, const std::string& key)
{
    std::vector<X509*> certs = readCertificates(cert);
    if (certs.empty()) return refuse("certificate unreadable");

    // The key text ends at its first NUL, as a C string.
    BIO* keyText = BIO_new_mem_buf(key.c_str(), -1);
    EVP_PKEY* pkey = keyText != nullptr ? PEM_read_bio_PrivateKey(keyText, nullptr, refusePassphrase, nullptr) : nullptr;
    BIO_free(keyText);

    std::shared_ptr<SSLContext> made;
    SSL_CTX* ctx = nullptr;
    if (pkey == nullptr) {
        made = refuse("key unreadable (encrypted or not a private key)");
    } else if (!EVP_PKEY_is_a(pkey, "RSA")) {
        made = refuse("key is not an RSA key");
    } else if ((ctx = SSL_CTX_new(TLS_server_method())) == nullptr) {
        made = refuse("context not made");
    } else if (SSL_CTX_use_certificate(ctx, certs[0]) <= 0) {
        made = refuse("certificate refused");
    } else if (SSL_CTX_use_PrivateKey(ctx, pkey) <= 0 || SSL_CTX_check_private_key(ctx) <= 0) {
        made = refuse("key does not belong to the certificate");
    } else {
        bool chained = true;
        // add1 takes its own reference, so the certificates can still be released at the end like
        // the first one.
        for (size_t i = 1; i < certs.size() && chained; ++i) chained = SSL_CTX_add1_chain_cert(ctx, certs[i]) > 0;
        if (!chained) {
            made = refuse("chain certificate refused");
        } else {
            made.reset(new SSLContext(ctx));
            // The new object owns the context now; without this the free below would leave it a
            // dangling pointer.
            ctx = nullptr;
        }
    }
    // Reached on success and on refusal alike. The free calls accept null, and a context that
    // survives holds its own references to key and certificates.
    SSL_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    for (X509* one : certs) X509_free(one);
    return made;
}

}  // namespace Network
}  // namespace Public
