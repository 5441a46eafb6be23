#include "HTTP/HTTPServerSeam.h"

#include "HTTP/HTTPServerInternal.h"

namespace Public {
namespace Network {
namespace HTTPServerSeam {

uint64_t sweepPasses(const HTTPServer& server)
{
    return HTTPServer::ServerInternal::of(server).sweepPasses.load(std::memory_order_acquire);
}

uint64_t sweepPassesBegun(const HTTPServer& server)
{
    return HTTPServer::ServerInternal::of(server).sweepPassesBegun.load(std::memory_order_acquire);
}

size_t connectionCount(const HTTPServer& server)
{
    HTTPServer::ServerInternal& state = HTTPServer::ServerInternal::of(server);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.sessions.size();
}

}  // namespace HTTPServerSeam
}  // namespace Network
}  // namespace Public
