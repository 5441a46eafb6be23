/*
 * Provides tests with an S3 server that shell scripts start and stop, and whose address and keys
 * are read from an env file. The shared instance only attaches to a server already described
 * there; a private one is started here and marked as owned, so that its destructor stops it.
 * Requests are short boto3 programs run in a Python process of their own, used for creating
 * buckets and for finding out whether the server answers. A restart uses the same ports again, so
 * both stopping and starting wait until these are free.
 */
#include "S3TestServer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace TestSupport {

namespace {

const char kStartScript[] = QK_SOURCE_DIR "/tools/start-swift-s3.sh";
const char kStopScript[] = QK_SOURCE_DIR "/tools/stop-swift-s3.sh";
const char kPython[] = "/usr/bin/python3";  // Debian's, with python3-boto3

// Reads the client's settings from the env file itself, so the secret is
// never on a command line.
const char kBoto3Preamble[] = R"PY(import json, os, sys
import boto3
from botocore.config import Config
_s3env = {}
with open(os.environ["QK_S3_ENV_FILE"]) as _f:
    for _line in _f:
        _name, _sep, _value = _line.rstrip("\n").partition("=")
        if _sep:
            _s3env[_name] = _value
s3 = boto3.client("s3", endpoint_url=_s3env["S3_ENDPOINT"], region_name=_s3env["S3_REGION"],
                  aws_access_key_id=_s3env["S3_ACCESS_KEY"], aws_secret_access_key=_s3env["S3_SECRET_KEY"],
                  verify=_s3env["S3_CA_FILE"],
                  config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3}))
)PY";

// How long a start or stop of the server may take. Swift's start imports a
// large Python package in six processes, which a loaded machine stretches
// from seconds to minutes: only a hang reaches this.
const std::chrono::minutes kServerWait(20);
typedef std::chrono::steady_clock Clock;

// The script's own wait for the server's ports to answer, in seconds.
std::string startWaitSetting()
{
    // Put in front of a shell command as an assignment, hence the space at the end: 20 minutes
    // give "S3_START_WAIT=1200 ".
    return "S3_START_WAIT=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kServerWait).count()) +
           " ";
}

// Nothing listens on the loopback port and it can be bound: no process of a
// stopped server holds it any more.
bool loopbackPortFree(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be told about the port, so it counts as taken and the caller
    // keeps waiting.
    if (probe < 0) return false;
    const bool answers = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (answers) return false;
    // A fresh socket, as the first one has been used for connecting. SO_REUSEADDR keeps old
    // connections in TIME_WAIT from making the port look taken, while a listening socket still
    // does.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bound < 0) return false;
    const int on = 1;
    ::setsockopt(bound, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const bool free = ::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(bound);
    return free;
}

// Until the server's five ports (S3, three backends, memcached) are free,
// or the deadline.
bool waitPortsFree(int port, Clock::time_point deadline)
{
    for (;;) {
        bool free = true;
        // Port 9000 stands for 9000 to 9004. The pass stops at the first one taken, and all five
        // must be free within the same pass.
        for (int p = port; p < port + 5 && free; ++p) free = loopbackPortFree(p);
        if (free) return true;
        // Looked at only after a pass, so the ports are tried at least once even when the deadline
        // has gone by.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string envFilePath()
{
    // A variable set to nothing counts as unset and leads to the build folder's file.
    const char* path = getenv("QK_S3_ENV");
    if (path && *path) return path;
    return QK_BINARY_DIR "/s3server/s3server.env";
}

}  // namespace

S3TestServer* S3TestServer::shared()
{
    // Set up once per process, by the first caller. A failed read is kept as well: later calls do
    // not try again, and each adds its own test failure.
    static std::unique_ptr<S3TestServer> server = []() {
        std::unique_ptr<S3TestServer> made(new S3TestServer());
        if (!made->readEnv(envFilePath())) return std::unique_ptr<S3TestServer>();
        made->running_ = true;
        made->trustCa();
        return made;
    }();
    if (!server) {
        ADD_FAILURE() << "no S3 test server: run the test through ctest (fixture s3server) or start one with "
                         "tools/start-swift-s3.sh and point QK_S3_ENV at its s3server.env";
    }
    return server.get();
}

std::unique_ptr<S3TestServer> S3TestServer::startPrivate(const std::string& dir)
{
    // One deadline for the script and for the first answer together, not a full wait for each.
    const Clock::time_point deadline = Clock::now() + kServerWait;
    int status = -1;
    std::string output =
        runCommand(startWaitSetting() + shellQuote(kStartScript) + " " + shellQuote(dir) + " 2>&1", &status);
    std::unique_ptr<S3TestServer> server(new S3TestServer());
    // A failed start may leave some processes running, so the stop script is run before giving up.
    if (status != 0 || !server->readEnv(dir + "/s3server.env")) {
        ADD_FAILURE() << "the S3 test server did not start in " << dir << ": " << output;
        runCommand(shellQuote(kStopScript) + " " + shellQuote(dir));
        return nullptr;
    }
    // Both flags are set before the wait: if no answer comes, the returning function destroys the
    // object, and its destructor then stops the server.
    server->owned_ = true;
    server->running_ = true;
    if (!server->waitAnswering(deadline)) return nullptr;
    return server;
}

S3TestServer::~S3TestServer()
{
    // A private server that the test has already stopped is not stopped a second time.
    if (owned_ && running_) stop();
}

bool S3TestServer::readEnv(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may contain more of them: "A=b=c" gives "b=c". Lines
        // without one are skipped, and a repeated name keeps its last value.
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // A name absent from the file gives an empty string, and port 0. Only the endpoint, port,
    // secret key and CA file decide the result; info_ is filled in either way.
    info_.endpoint = values["S3_ENDPOINT"];
    info_.host = values["S3_HOST"];
    info_.port = atoi(values["S3_PORT"].c_str());
    info_.region = values["S3_REGION"];
    info_.accessKey = values["S3_ACCESS_KEY"];
    info_.secretKey = values["S3_SECRET_KEY"];
    info_.caFile = values["S3_CA_FILE"];
    info_.dir = values["S3_DIR"];
    envFile_ = path;
    return !info_.endpoint.empty() && info_.port > 0 && !info_.secretKey.empty() && !info_.caFile.empty();
}

void S3TestServer::trustCa() const
{
    // Holds for the whole process and the programs it starts, replacing any earlier value, so with
    // two servers the CA set last is the one in force.
    setenv("SSL_CERT_FILE", info_.caFile.c_str(), 1);
}

std::string S3TestServer::createBucket(const std::string& hint)
{
    static std::atomic<int> counter{0};
    std::string name;
    // Bucket names allow lower-case letters, digits and hyphens, so each run of other characters
    // becomes one hyphen, and none at the front. "Upload_Queue (2)" gives "upload-queue-2-", then
    // "upload-queue-2-t" and, in process 4711, "upload-queue-2-t-4711-1". Stopping at 30
    // characters leaves room for the suffix within S3's limit of 63.
    for (char c : hint) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            name += static_cast<char>(std::tolower(u));
        else if (!name.empty() && name.back() != '-')
            name += '-';
        if (name.size() >= 30) break;
    }
    if (name.empty() || name.back() == '-') name += "t";
    // The process id separates test programs running side by side on one server, the counter the
    // buckets within one program.
    name += "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int status = -1;
    std::string output = boto3("s3.create_bucket(Bucket=sys.argv[1])\nprint('ok')\n", {name}, &status);
    if (status != 0 || output.find("ok") == std::string::npos) {
        ADD_FAILURE() << "cannot create the bucket " << name << ": " << output;
        return std::string();
    }
    return name;
}

std::string S3TestServer::boto3(const std::string& program, const std::vector<std::string>& args,
                                int* exitStatus) const
{
    TempDir dir;
    std::string script = dir.file("boto3_program.py");
    // The preamble goes first, so every program can use s3, json, os and sys without importing
    // them.
    writeFile(script, std::string(kBoto3Preamble) + program);
    std::string command = "QK_S3_ENV_FILE=" + shellQuote(envFile_) + " " + kPython + " " + shellQuote(script);
    // Arguments are quoted one by one and reach the program through sys.argv, so they need no
    // escaping for Python.
    for (const std::string& arg : args) command += " " + shellQuote(arg);
    return runCommand(command, exitStatus);
}

bool S3TestServer::waitAnswering(std::chrono::steady_clock::time_point deadline) const
{
    // An S3 request answered, through the proxy and its backends.
    const long long seconds =
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count());
    int status = -1;
    // The retries loop inside the program, so Python and boto3 are loaded once rather than for
    // each try. The minimum of 1 s above still gives it a try when the deadline is nearly used up.
    const std::string output = boto3(
        "import time\n"
        "end = time.monotonic() + float(sys.argv[1])\n"
        "while True:\n"
        "    try:\n"
        "        s3.list_buckets()\n"
        "        print('answers')\n"
        "        break\n"
        "    except Exception as error:\n"
        "        if time.monotonic() > end:\n"
        "            print('no answer:', error)\n"
        "            break\n"
        "        time.sleep(0.2)\n",
        {std::to_string(seconds)}, &status);
    // Giving up also ends with status 0, so the text decides.
    if (status == 0 && output == "answers\n") return true;
    ADD_FAILURE() << "the S3 test server on port " << info_.port << " does not answer: " << output;
    return false;
}

bool S3TestServer::stop()
{
    int status = -1;
    const std::string output = runCommand(shellQuote(kStopScript) + " " + shellQuote(info_.dir) + " 2>&1", &status);
    // Cleared before the status is looked at, so the destructor does not run the script again
    // after a failed stop.
    running_ = false;
    if (status != 0) {
        ADD_FAILURE() << "the S3 test server did not stop: " << output;
        return false;
    }
    // The script ends its processes, the last ones with SIGKILL, and does not
    // wait for their sockets to close; a start on the same ports must.
    if (!waitPortsFree(info_.port, Clock::now() + kServerWait)) {
        ADD_FAILURE() << "a port of the stopped S3 test server at " << info_.port << " is still held";
        return false;
    }
    return true;
}

bool S3TestServer::start()
{
    // Shared by the wait for the ports and the wait for an answer.
    const Clock::time_point deadline = Clock::now() + kServerWait;
    // What is left of the last run (a test may have ended only some of its
    // processes) is ended first, and its sockets must be closed before the
    // start script checks the ports.
    runCommand(shellQuote(kStopScript) + " " + shellQuote(info_.dir) + " 2>&1");
    if (!waitPortsFree(info_.port, deadline)) {
        ADD_FAILURE() << "a port of the S3 test server at " << info_.port << " is still held";
        return false;
    }
    int status = -1;
    // The port is passed on so that the server comes back where it was and URLs handed out earlier
    // still point to it.
    const std::string output = runCommand(startWaitSetting() + shellQuote(kStartScript) + " " +
                                              shellQuote(info_.dir) + " " + std::to_string(info_.port) + " 2>&1",
                                          &status);
    if (status != 0) {
        ADD_FAILURE() << "the S3 test server did not start again: " << output;
        return false;
    }
    // Set as soon as the script has succeeded, so an owned server is still stopped by the
    // destructor if a step below fails.
    running_ = true;
    // The script may have written the file anew, so the settings are taken from it again before
    // the first request.
    if (!readEnv(envFile_)) {
        ADD_FAILURE() << "the S3 test server started again without its env file " << envFile_;
        return false;
    }
    return waitAnswering(deadline);
}

}  // namespace TestSupport
