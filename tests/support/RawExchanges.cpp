#include "RawExchanges.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace TestSupport {

std::vector<std::string> rawExchanges(uint16_t port, const std::vector<std::string>& messages, double timeout,
                                      bool halfClose)
{
    TempDir dir;
    std::vector<std::string> args = {std::to_string(port), std::to_string(timeout), halfClose ? "1" : "0"};
    for (size_t i = 0; i < messages.size(); ++i) {
        writeFile(dir.file(std::to_string(i)), messages[i]);
        args.push_back(dir.file(std::to_string(i)));
    }
    const char* program = R"PY(
import socket, sys
port, timeout, half = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "1"
for name in sys.argv[4:]:
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    try:
        s.sendall(open(name, "rb").read())
        if half:
            s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        got += b"<open>"
    except ConnectionResetError:
        pass
    s.close()
    print(got.hex())
)PY";
    std::istringstream lines(runPython(program, args));
    std::vector<std::string> answers;
    std::string hex;
    while (std::getline(lines, hex)) answers.push_back(fromHex(hex));
    EXPECT_EQ(messages.size(), answers.size());
    answers.resize(messages.size());
    return answers;
}

}  // namespace TestSupport
