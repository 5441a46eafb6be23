// Serves one answer three ways, plain on the HTTP server's own port and over
// TLS on a dispatcher's port, for tools/slow-reader-check.py, which runs it
// in a network namespace of its own since both listen on every interface:
//   slow_reader_server BYTES
// /write sends it in one write, /chunks with writeChunk, /file from a file.
// Prints the plain port, the TLS port, the CA file and the answer file, a
// line each, once it listens,
// and serves until its input ends.
#include "DispatcherTlsPort.h"
#include "SlowReaderRoutes.h"
#include "SocketPeers.h"
#include "TestSupport.h"
#include "TlsTestCA.h"

#include "Socket/HTTPServer.h"
#include "Socket/IOWorker.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Public::Network;

namespace {

const size_t kChunk = 100 * 1024;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s BYTES\n", argv[0]);
        return 2;
    }
    const size_t size = (size_t)strtoull(argv[1], nullptr, 10);
    TestSupport::TempDir dir;
    const std::string path = dir.file("answer.bin");
    const std::shared_ptr<const std::string> body = std::make_shared<std::string>(TestSupport::randomBytes(size, 62));
    TestSupport::writeFile(path, *body);

    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("slow reader server", IOWorker::ThreadNum(2));
    std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>(worker, "");
    const uint16_t port = TestSupport::freeLoopbackPort();
    if (!server->start(port)) {
        fprintf(stderr, "port %u could not be bound\n", port);
        return 1;
    }
    TestSupport::listenSlowReaderRoutes(*server, path, body, kChunk, kChunk);
    {  // the dispatcher stops before the server
        TestSupport::DispatcherTlsPort tls(worker, server);
        if (tls.start() != 0) {
            fprintf(stderr, "port %u could not be bound\n", tls.port());
            return 1;
        }
        printf("%u\n%u\n%s\n%s\n", port, tls.port(), TestSupport::TlsTestCA::instance().file("ca.pem").c_str(), path.c_str());
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    server->stop();
    return 0;
}
