/*
 * Running the script in the constructor ties it to the first instance() call; a non-zero exit
 * becomes an exception carrying the script's output.
 */
#include "TlsTestCA.h"

#include <cstdlib>
#include <stdexcept>

namespace TestSupport {

TlsTestCA& TlsTestCA::instance()
{
    static TlsTestCA made;
    return made;
}

TlsTestCA::TlsTestCA()
{
    int status = -1;
    const std::string output = runCommand(
        shellQuote(std::string(QK_SOURCE_DIR) + "/tests/support/make_test_ca.sh") + " " + shellQuote(dir.path()) + " 2>&1",
        &status);
    if (status != 0) throw std::runtime_error("make_test_ca.sh failed: " + output);
}

// SSL_CERT_DIR is cleared too, so OpenSSL takes no further roots from a folder named there.
void TlsTestCA::trust()
{
    ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace TestSupport
