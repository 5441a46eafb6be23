#pragma once
// The routes the slow-reader checks read one answer from (the tests and
// slow_reader_server, for tools/slow-reader-check.py): /write sends it in
// one write, /chunks with writeChunk, /file from a file.

#include "Socket/HTTPServer.h"

#include <cstddef>
#include <memory>
#include <string>

namespace TestSupport {

// Installs the three routes (GET) on server; file holds body. /chunks
// writes a chunk of firstChunk bytes, then chunks of chunk bytes each.
void listenSlowReaderRoutes(Public::Network::HTTPServer& server, const std::string& file,
                            const std::shared_ptr<const std::string>& body, size_t firstChunk, size_t chunk);

}  // namespace TestSupport
