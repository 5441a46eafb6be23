/*
 * Plays prepared byte sequences to a local server from one Python process, which opens the
 * connections one after another, and collects the answers. Parts and answers pass through files in
 * a temporary folder, so any bytes survive the trip, while standard output carries one word per
 * connection. rawExchanges is the case of one part per connection, with the outcome folded into a
 * string.
 */
#include "RawExchanges.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace TestSupport {

std::vector<RawReply> rawReplies(uint16_t port, const std::vector<std::vector<std::string>>& exchanges, double timeout,
                                 bool halfClose)
{
    TempDir dir;
    std::vector<std::string> args = {std::to_string(port), std::to_string(timeout), halfClose ? "1" : "0", dir.path()};
    // Per exchange: its number of parts, then the files that hold them.
    for (size_t i = 0; i < exchanges.size(); ++i) {
        // The count tells the program how many file names follow. For {{a, b}, {c}} the list goes
        // on with 2, 0.0, 0.1, 1, 1.0, each name with its folder.
        args.push_back(std::to_string(exchanges[i].size()));
        for (size_t k = 0; k < exchanges[i].size(); ++k) {
            const std::string name = dir.file(std::to_string(i) + "." + std::to_string(k));
            writeFile(name, exchanges[i][k]);
            args.push_back(name);
        }
    }
    // Prints per connection how it ended ("fin", "reset" or "open"); the
    // bytes received go to the file "reply.N" of the exchange's number.
    const char* program = R"PY(
import os, socket, sys
port, timeout, half, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
rest = sys.argv[5:]
number = 0
while rest:
    count = int(rest[0])
    parts, rest = rest[1:1 + count], rest[1 + count:]
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    got = bytearray()
    end = "fin"
    try:
        for index, name in enumerate(parts):
            while got.count(b"\r\n\r\n") < index:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            s.sendall(open(name, "rb").read())
        if half:
            s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        end = "open"
    except ConnectionResetError:
        end = "reset"
    s.close()
    with open(os.path.join(folder, "reply.%d" % number), "wb") as out:
        out.write(got)
    number += 1
    print(end)
)PY";
    std::istringstream lines(runPython(program, args));
    std::vector<RawReply> replies;
    std::string end;
    while (std::getline(lines, end)) {
        RawReply reply;
        // Every word other than "fin" and "reset" is taken as open.
        reply.end = end == "fin" ? RawEnd::Fin : end == "reset" ? RawEnd::Reset : RawEnd::Open;
        // The reply is added only afterwards, so the size is still this connection's number, from
        // 0.
        reply.bytes = readFile(dir.file("reply." + std::to_string(replies.size())));
        replies.push_back(reply);
    }
    EXPECT_EQ(exchanges.size(), replies.size());
    // If the program broke off, the expectation above has failed the test without leaving the
    // function. Filling up with empty, open replies lets callers index the result by exchange all
    // the same.
    replies.resize(exchanges.size());
    return replies;
}

std::vector<std::string> rawExchanges(uint16_t port, const std::vector<std::string>& messages, double timeout,
                                      bool halfClose)
{
    std::vector<std::vector<std::string>> exchanges;
    for (const std::string& message : messages) exchanges.push_back({message});
    std::vector<std::string> answers;
    // Here an orderly end and a reset look alike; only an open connection is marked, after the
    // bytes that did arrive.
    for (const RawReply& reply : rawReplies(port, exchanges, timeout, halfClose))
        answers.push_back(reply.end == RawEnd::Open ? reply.bytes + "<open>" : reply.bytes);
    return answers;
}

}  // namespace TestSupport
