#pragma once
// The routes the slow-reader checks read one answer from (the tests and
// slow_reader_server, for tools/slow-reader-check.py): /write sends it in
// one write, /chunks with writeChunk, /file from a file; and /small, a
// short answer for further requests on the same connection.

#include "Socket/HTTPServer.h"

#include <cstddef>
#include <memory>
#include <string>

namespace TestSupport {

// The body of /small.
extern const char* const kSmallAnswer;

// Installs the four routes (GET) on server; file holds body. /chunks
// writes a chunk of firstChunk bytes, then chunks of chunk bytes each.
void listenSlowReaderRoutes(Public::Network::HTTPServer& server, const std::string& file,
                            const std::shared_ptr<const std::string>& body, size_t firstChunk, size_t chunk);

}  // namespace TestSupport
