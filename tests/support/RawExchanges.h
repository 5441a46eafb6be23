#pragma once
// Raw messages sent from python sockets, each on a connection of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// Sends each message on a new connection to 127.0.0.1:port (one python
// process: its start-up is slow on a loaded machine) and returns what came
// back until the server closed or reset it; "<open>" marks a connection
// still open after timeout seconds. halfClose ends the sending side after
// the message.
std::vector<std::string> rawExchanges(uint16_t port, const std::vector<std::string>& messages, double timeout = 120.0,
                                      bool halfClose = false);

// How a connection ended, as its client saw it.
enum class RawEnd { Fin, Reset, Open };

struct RawReply {
    std::string bytes;  // all that came back
    RawEnd end = RawEnd::Open;
};

// As rawExchanges, telling the server's orderly end (FIN) from a reset and
// from a connection still open timeout seconds after its last byte. Each
// exchange is a list of parts sent in turn: before each part after the
// first, the client reads until another answer head has come (an interim
// 100 Continue).
std::vector<RawReply> rawReplies(uint16_t port, const std::vector<std::vector<std::string>>& exchanges,
                                 double timeout = 120.0, bool halfClose = false);

}  // namespace TestSupport
