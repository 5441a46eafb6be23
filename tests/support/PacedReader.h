#pragma once
// An HTTP client (python's http.client) in a process of its own, driven a
// step at a time through its input, so that a test can move the server's
// clocks between the steps: it reads an answer a slice at a time over a
// socket with a small receive window (the server's writes end only as it
// takes bytes), and may send further requests on the same connection,
// also while an answer is still coming (pipelined).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestSupport {

class PacedReader {
public:
    // Connects to 127.0.0.1:port (over TLS trusting caFile when it is not
    // empty) with a receive buffer of window bytes, sends request (the
    // whole text) and reads the head of its answer.
    PacedReader(uint16_t port, const std::string& caFile, const std::string& request, int window = 65536);
    ~PacedReader();
    PacedReader(const PacedReader&) = delete;
    PacedReader& operator=(const PacedReader&) = delete;

    // The answer's status (0 when it had none) and the reader's own port.
    int status = 0;
    uint16_t localPort = 0;

    // Takes bytes more body bytes: "at <bytes>" while the body goes on, or
    // "ended <bytes> <how> <sha256 of the body>" (how: "eof" at its end,
    // else the error that ended it).
    std::string take(size_t bytes);
    // Reads to the end of the answer; its "ended" line.
    std::string rest();
    // Sends "GET <path>" (keep-alive) on the connection, whatever the
    // answer under way: "sent", else "unsent <error>".
    std::string get(const std::string& path);
    // Begins the next answer, once the one before has ended: "head
    // <status>".
    std::string next();

private:
    std::string ask(const std::string& command);
    // The reader's next line; a bound only a hang reaches.
    std::string line();

    pid_t pid = -1;
    int toReader = -1;
    int fromReader = -1;
};

}  // namespace TestSupport
