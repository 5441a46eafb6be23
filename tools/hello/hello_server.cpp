// Serves a 5-byte "hello" on 127.0.0.1 for a while, for profiling the
// serving path with perf and a load client of one's own:
//   hello_server engine|server PORT SECONDS [THREADS]
// "engine" is the connection engine behind the tests' handler (it takes a
// free port and prints it), "server" the HTTP server with a /hello listener.
#include "HTTPTestServer.h"

#include "Socket/HTTPHeader.h"
#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/IOWorker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace Public::Base;
using namespace Public::Network;

int main(int argc, char** argv)
{
    if (argc < 4 || (strcmp(argv[1], "engine") != 0 && strcmp(argv[1], "server") != 0)) {
        fprintf(stderr, "usage: %s engine|server PORT SECONDS [THREADS]\n", argv[0]);
        return 2;
    }
    const bool engine = strcmp(argv[1], "engine") == 0;
    const int port = atoi(argv[2]);
    const int seconds = atoi(argv[3]);
    const int threads = argc > 4 ? atoi(argv[4]) : 2;
    std::shared_ptr<TestSupport::HTTPTestServer> handler;
    std::shared_ptr<IOWorker> worker;
    std::shared_ptr<HTTPServer> server;
    if (engine) {
        handler = std::make_shared<TestSupport::HTTPTestServer>(
            [](const HTTPHeader&, const TestSupport::HTTPTestServer::Exchange&) {
                TestSupport::HTTPTestServer::Answer answer;
                answer.body = "hello";
                return answer;
            },
            std::string(), threads);
        handler->recordExchanges(false);
        printf("%u\n", handler->port());
    } else {
        worker = std::make_shared<IOWorker>("hello", IOWorker::ThreadNum(threads));
        server = std::make_shared<HTTPServer>(worker, "");
        if (!server->start((uint32_t)port)) {
            fprintf(stderr, "port %d could not be bound\n", port);
            return 1;
        }
        server->httpListen(nullptr, "/hello", "GET",
                           HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                               session->response->content()->write("hello", 5);
                           }),
                           HTTPCacheType_Mem);
        printf("%d\n", port);
    }
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (server) server->stop();
    return 0;
}
