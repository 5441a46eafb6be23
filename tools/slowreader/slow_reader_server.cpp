// Serves one answer three ways on 127.0.0.1, plain on the HTTP server's own
// port and over TLS on a dispatcher's port, for tools/slow-reader-check.py:
//   slow_reader_server BYTES
// /write sends it in one write, /pieces with writeChunk, /file from a file.
// Prints the plain port, the TLS port, the CA file and the answer file, a
// line each, once it listens,
// and serves until its input ends.
#include "SocketPeers.h"
#include "TestSupport.h"
#include "TlsTestCA.h"

#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/IOWorker.h"
#include "Socket/TCPDispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Public::Network;

namespace {

int owner;
const size_t kPiece = 100 * 1024;

bool isHttpRequest(const char* data, int len)
{
    const std::string text(data, len > 0 ? (size_t)len : 0);
    return text.find(" HTTP/1.") != std::string::npos && text.find("\r\n") != std::string::npos;
}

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
    server->httpListen(&owner, "/file", "GET", HTTPListenCallback([path](const std::shared_ptr<HTTPServerSession>& session) {
                           session->response->content()->writeFromFile(path, false);
                       }),
                       HTTPCacheType_Mem);
    server->httpListen(&owner, "/write", "GET", HTTPListenCallback([body](const std::shared_ptr<HTTPServerSession>& session) {
                           session->response->content()->write(body->data(), (unsigned int)body->size());
                       }),
                       HTTPCacheType_Mem);
    server->httpListen(&owner, "/pieces", "GET", HTTPListenCallback([body](const std::shared_ptr<HTTPServerSession>& session) {
                           for (size_t at = 0; at < body->size(); at += kPiece)
                               session->response->content()->writeChunk(body->data() + at,
                                                                        (unsigned int)std::min(kPiece, body->size() - at));
                           session->response->content()->writeChunkEnd();
                       }),
                       HTTPCacheType_Mem);
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    const uint16_t tlsPort = TestSupport::freeLoopbackPort();
    if (dispatcher->start(tlsPort, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode() != 0) {
        fprintf(stderr, "port %u could not be bound\n", tlsPort);
        return 1;
    }
    std::weak_ptr<HTTPServer> weak = server;
    dispatcher->registeSocketCallback(server.get(), &isHttpRequest, TCPDispatcher::HandlerCallback(&HTTPServer::inputSocket, weak));
    printf("%u\n%u\n%s\n%s\n", port, tlsPort, ca.file("ca.pem").c_str(), path.c_str());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    dispatcher->stop();
    server->stop();
    return 0;
}
