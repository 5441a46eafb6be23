#pragma once
// A throwaway CA made with the openssl program (make_test_ca.sh) in a
// temporary folder, once per test process. trust() points SSL_CERT_FILE of
// this process at its root, before the first TLS client is made.

#include "TestSupport.h"

#include <string>

namespace TestSupport {

class TlsTestCA {
public:
    // The process's CA, made on first use.
    static TlsTestCA& instance();

    // Sets SSL_CERT_FILE to the root CA (this process only).
    void trust();
    // A file of the CA folder (names listed in make_test_ca.sh).
    std::string file(const std::string& name) const { return dir.file(name); }
    // Its text.
    std::string text(const std::string& name) const { return readFile(dir.file(name)); }

private:
    TlsTestCA();
    TempDir dir;
};

}  // namespace TestSupport
