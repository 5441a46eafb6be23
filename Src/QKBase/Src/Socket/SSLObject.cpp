/*
 * Drives one TLS connection over a pair of memory BIOs and leaves the socket traffic to the
 * caller. Ciphertext fed in by writeCiphertext() is consumed by handshake steps and reads; what
 * these and doSSLWrite() produce waits until readCiphertext() takes it out. Callers therefore
 * drain the output after a step, even a failed one, as an alert may be waiting. The methods use
 * the connection without a null check, so valid() has to hold before they are called.
 */
#include "SSLObject.h"

#include "Base/PrintLog.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace Public {
namespace Network {

namespace {

// Tells addresses from names because a certificate lists them separately and SNI carries names
// only. The 16 bytes hold either an IPv4 or an IPv6 result.
bool isAddressLiteral(const std::string& host)
{
    unsigned char scratch[16];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

}  // namespace

// Each early return leaves connection null, which is what valid() reports.
SSLObject::SSLObject(const std::shared_ptr<SSLContext>& ctx, bool server, const std::string& host) : context(ctx)
{
    if (!context) return;
    // An empty memory BIO asks for a retry instead of reporting end of file, so missing ciphertext
    // shows up as SSL_ERROR_WANT_READ.
    readBuffer = BIO_new(BIO_s_mem());
    writeBuffer = BIO_new(BIO_s_mem());
    if (readBuffer == nullptr || writeBuffer == nullptr) return;
    SSL* made = SSL_new(context->get());
    if (made == nullptr) return;
    SSL_set_bio(made, readBuffer, writeBuffer);
    // The connection owns the buffers from here on.
    readBuffer = writeBuffer = nullptr;
    connection = made;
    if (server) {
        SSL_set_accept_state(connection);
        return;
    }
    // A URL host may come in brackets.
    std::string name = host;
    // "[::1]" becomes "::1"; a bare "[]" is left as it is.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    bool expected = true;
    if (name.empty()) {
        logwarn("SSL client made without a host: any certificate that chains to a trusted anchor is accepted");
    } else if (isAddressLiteral(name)) {
        expected = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), name.c_str()) == 1;
    } else {
        expected = SSL_set1_host(connection, name.c_str()) == 1 && SSL_set_tlsext_host_name(connection, name.c_str()) == 1;
    }
    if (!expected) {
        logwarn("SSL client refuses the host %s: %s", name, takeSSLErrorText("not a host name"));
        // Frees both BIOs too; the members were nulled above, so the destructor does not free them
        // again.
        SSL_free(connection);
        connection = nullptr;
        return;
    }
    SSL_set_connect_state(connection);
}

SSLObject::~SSLObject()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (connection != nullptr) {
        SSL_free(connection);
    } else {
        BIO_free(readBuffer);
        BIO_free(writeBuffer);
    }
}

int SSLObject::doSSLWrite(const char* data, int len, std::string* failure)
{
    if (data == nullptr || len <= 0) return 0;
    std::lock_guard<std::mutex> guard(mutex);
    // Errors left by earlier calls on this thread would otherwise be reported as this write's
    // reason.
    ERR_clear_error();
    const int written = SSL_write(connection, data, len);
    if (written <= 0 && failure != nullptr) *failure = takeSSLErrorText("SSL write failed");
    return written;
}

// Without plaintext the result is closed, fatal or neither; neither means try again once more
// ciphertext has been fed in.
SSLObject::ReadResult SSLObject::doSSLRead(char* data, int len)
{
    ReadResult result;
    std::lock_guard<std::mutex> guard(mutex);
    // SSL_get_error() also looks at this thread's queue, so a stale entry from another connection
    // could turn a plain wait into a fatal error.
    ERR_clear_error();
    result.bytes = SSL_read(connection, data, len);
    if (result.bytes > 0) return result;
    const int error = SSL_get_error(connection, result.bytes);
    // Waiting for more ciphertext, or the peer's close_notify: not fatal.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_ZERO_RETURN) {
        result.closed = error == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return result;
    }
    result.fatal = true;
    result.reason = takeSSLErrorText("SSL read failed");
    return result;
}

SSLObject::StepResult SSLObject::doHandshakeStep(std::string& failure)
{
    std::lock_guard<std::mutex> guard(mutex);
    ERR_clear_error();
    const int result = SSL_do_handshake(connection);
    if (result == 1) return StepDone;
    const int error = SSL_get_error(connection, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return StepWaiting;
    // The verify result names the exact cause, such as an expired certificate, where the queue
    // only says that verification failed.
    const long verify = SSL_get_verify_result(connection);
    failure = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : takeSSLErrorText("handshake failed");
    ERR_clear_error();
    return StepFailed;
}

void SSLObject::writeCiphertext(const char* data, size_t len)
{
    if (data == nullptr || len == 0) return;
    std::lock_guard<std::mutex> guard(mutex);
    // Goes through the connection because the readBuffer member is null once ownership has passed.
    BIO_write(SSL_get_rbio(connection), data, static_cast<int>(len));
}

// With 5000 bytes waiting and max 2000, this takes 2000 and leaves 3000 for later calls, so
// callers loop until the chunk is empty.
Public::Base::SharedBuffer SSLObject::readCiphertext(size_t max)
{
    Public::Base::SharedBuffer chunk;
    std::lock_guard<std::mutex> guard(mutex);
    BIO* out = SSL_get_wbio(connection);
    const size_t pending = BIO_ctrl_pending(out);
    if (pending == 0) return chunk;
    // Sized to what waits, so small records do not pin large buffers.
    const size_t take = pending < max ? pending : max;
    char* storage = chunk.__reserve(take, "readCiphertext", __LINE__);
    if (storage == nullptr) return chunk;
    const int n = BIO_read(out, storage, static_cast<int>(take));
    chunk.__resize(n > 0 ? static_cast<unsigned long>(n) : 0, "readCiphertext", __LINE__);
    return chunk;
}

bool SSLObject::hasCiphertext()
{
    std::lock_guard<std::mutex> guard(mutex);
    return BIO_ctrl_pending(SSL_get_wbio(connection)) > 0;
}

bool SSLObject::writeCloseNotify()
{
    std::lock_guard<std::mutex> guard(mutex);
    ERR_clear_error();
    // 0 means our close_notify is written but the peer's has not arrived, 1 that both are through;
    // either counts as success. The alert still has to be fetched with readCiphertext() and sent.
    const int result = SSL_shutdown(connection);
    ERR_clear_error();
    return result >= 0;
}

}  // namespace Network
}  // namespace Public
