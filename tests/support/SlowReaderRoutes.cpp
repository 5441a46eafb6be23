#include "SlowReaderRoutes.h"

#include "Socket/HTTPServerSession.h"

#include <algorithm>
#include <cstring>

using namespace Public::Network;

namespace TestSupport {

namespace {

// The key the routes are listened under.
int routesOwner;

}  // namespace

const char* const kSmallAnswer = "a small answer";

void listenSlowReaderRoutes(HTTPServer& server, const std::string& file, const std::shared_ptr<const std::string>& body,
                            size_t firstChunk, size_t chunk)
{
    typedef std::shared_ptr<HTTPServerSession> Session;
    server.httpListen(&routesOwner, "/file", "GET", HTTPListenCallback([file](const Session& session) {
                          session->response->content()->writeFromFile(file, false);
                      }),
                      HTTPCacheType_Mem);
    server.httpListen(&routesOwner, "/write", "GET", HTTPListenCallback([body](const Session& session) {
                          session->response->content()->write(body->data(), (unsigned int)body->size());
                      }),
                      HTTPCacheType_Mem);
    server.httpListen(&routesOwner, "/chunks", "GET", HTTPListenCallback([body, firstChunk, chunk](const Session& session) {
                          for (size_t at = 0; at < body->size();) {
                              const size_t size = std::min(body->size() - at, at == 0 ? firstChunk : chunk);
                              session->response->content()->writeChunk(body->data() + at, (unsigned int)size);
                              at += size;
                          }
                          session->response->content()->writeChunkEnd();
                      }),
                      HTTPCacheType_Mem);
    server.httpListen(&routesOwner, "/small", "GET", HTTPListenCallback([](const Session& session) {
                          session->response->content()->write(kSmallAnswer, (unsigned int)strlen(kSmallAnswer));
                      }),
                      HTTPCacheType_Mem);
}

}  // namespace TestSupport
