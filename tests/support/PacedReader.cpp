/*
 * Starts a Python script as a child process and drives it over two pipes, one line of output for
 * each command line. The constructor forks the child and reads its first head line; the public
 * calls then go through ask(), which writes a command and waits in line() for the reply. Commands
 * and replies stay paired only while one thread at a time uses the object.
 */
#include "PacedReader.h"

#include "SocketPeers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace TestSupport {

namespace {

// Arguments: the port, the CA file (empty: plain), the first request and
// the receive window. The first output line is "head <status> <local
// port>"; then a line for each input line (see PacedReader).
const char* const kReader = R"PY(
import hashlib, http.client, socket, ssl, sys
port, cafile, request, window = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
raw.settimeout(120)
raw.connect(("127.0.0.1", port))
local = raw.getsockname()[1]
sock = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname="localhost") if cafile else raw
sock.sendall(request)

def begin():
    global answer, taken, digest, ended
    answer = http.client.HTTPResponse(sock, method="GET")
    taken, digest, ended = 0, hashlib.sha256(), None
    try:
        answer.begin()
        return answer.status
    except (OSError, http.client.HTTPException) as e:
        ended = type(e).__name__
        return 0

print("head", begin(), local, flush=True)
for line in sys.stdin:
    words = line.split()
    if words[0] == "get":
        try:
            sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % words[1]).encode())
            print("sent", flush=True)
        except OSError as e:
            print("unsent", type(e).__name__, flush=True)
        continue
    if words[0] == "next":
        print("head", begin(), flush=True)
        continue
    goal = taken + int(words[1]) if words[0] == "read" else None
    while ended is None and (goal is None or taken < goal):
        try:
            data = answer.read(65536 if goal is None else min(65536, goal - taken))
        except http.client.IncompleteRead as e:
            data, ended = e.partial, "IncompleteRead"
        except (OSError, http.client.HTTPException) as e:
            data, ended = b"", type(e).__name__
        digest.update(data)
        taken += len(data)
        if not data and ended is None:
            ended = "eof"
    print("at %d" % taken if ended is None else "ended %d %s %s" % (taken, ended, digest.hexdigest()), flush=True)
)PY";

}  // namespace

PacedReader::PacedReader(uint16_t port, const std::string& caFile, const std::string& request, int window)
{
    // A reader gone before it was asked does not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // A pipe that cannot be made leaves pid and both descriptors at -1, so status stays 0, ask()
    // answers "no reader" and the destructor has nothing to do.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    const std::string portText = std::to_string(port);
    const std::string windowText = std::to_string(window);
    pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // Nothing but its pipes: a reader holding a descriptor of the
        // test's own would keep it open after the test closes it.
        ::close_range(3, ~0u, 0);
        ::execl(systemPython(), systemPython(), "-c", kReader, portText.c_str(), caFile.c_str(), request.c_str(),
                windowText.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With the parent's copies of the child's ends closed, the child's exit shows as end of file
    // on fromReader instead of a wait for the whole timeout.
    toReader = in[1];
    fromReader = out[0];
    // A line "head 200 54321" sets status 200 and localPort 54321. When the child dies first,
    // line() gives " (no answer)", no number is read and both are 0.
    std::istringstream head(line());
    std::string word;
    head >> word >> status >> localPort;
}

PacedReader::~PacedReader()
{
    if (toReader >= 0) ::close(toReader);
    if (fromReader >= 0) ::close(fromReader);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The count in the reply is the total for this answer: two calls of take(100) on a long body give
// "at 100", then "at 200".
std::string PacedReader::take(size_t bytes) { return ask("read " + std::to_string(bytes) + "\n"); }

std::string PacedReader::rest() { return ask("rest\n"); }

// path must hold no white space: the script splits the line into words and uses only the second.
std::string PacedReader::get(const std::string& path) { return ask("get " + path + "\n"); }

std::string PacedReader::next() { return ask("next\n"); }

std::string PacedReader::ask(const std::string& command)
{
    if (::write(toReader, command.data(), command.size()) != (ssize_t)command.size()) return "no reader";
    return line();
}

std::string PacedReader::line()
{
    std::string text;
    char c;
    // Reads a byte at a time so that nothing after the newline is taken from the pipe and lost to
    // the next call.
    while (true) {
        pollfd p{fromReader, POLLIN, 0};
        // The 180 seconds apply to each byte and exceed the script's 120-second socket timeout, so
        // the script itself reports a single stalled read first.
        if (::poll(&p, 1, 180000) <= 0 || ::read(fromReader, &c, 1) != 1) return text + " (no answer)";
        if (c == '\n') return text;
        text += c;
    }
}

}  // namespace TestSupport
