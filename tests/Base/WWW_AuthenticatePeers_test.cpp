// Basic and Digest against clients and servers we did not write: curl's
// answers to our challenges, and our answers to lighttpd's.
// ctest-timeout: 120
#include "Base/Md5.h"
#include "Base/WWW_Authenticate.h"
#include "Base/WWW_AuthenticateSeam.h"

#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

using namespace Public::Base;
namespace Seam = Public::Base::WWW_AuthenticateSeam;
using TestSupport::TempDir;

namespace {

// Time in milliseconds as seen by the code under test; a test moves it forward by hand instead of
// waiting.
std::atomic<uint64_t> gNowMs{5000000};

uint64_t testClock()
{
    return gNowMs.load();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// curl --digest against a python server that answers 401 with each given
// challenge in turn; returns the Authorization value curl sent for each.
std::vector<std::string> curlAnswers(const std::vector<std::string>& challenges, const std::string& credentials)
{
    const char* program = R"PY(
import socket, subprocess, sys
credentials, challenges = sys.argv[1], sys.argv[2:]
for challenge in challenges:
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(4)
    server.settimeout(120)
    port = server.getsockname()[1]
    curl = subprocess.Popen(['curl', '--digest', '-u', credentials, '-sv', '--max-time', '120',
                             '-o', '/dev/null', 'http://127.0.0.1:%d/dir/index.html' % port],
                            stderr=subprocess.DEVNULL)
    answer = None
    for _ in range(4):
        if answer is not None:
            break
        conn, _ = server.accept()
        conn.settimeout(120)
        data = b''
        while answer is None:
            while b'\r\n\r\n' not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            if b'\r\n\r\n' not in data:
                break
            head, data = data.split(b'\r\n\r\n', 1)
            fields = [line.split(b':', 1) for line in head.split(b'\r\n')[1:]]
            auth = [v.strip() for k, v in fields if k.strip().lower() == b'authorization']
            if auth:
                answer = auth[0].decode()
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
            else:
                conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ' + challenge.encode() +
                             b'\r\nContent-Length: 0\r\n\r\n')
        conn.close()
    curl.wait(timeout=180)
    server.close()
    print(answer if answer is not None else '<none>')
)PY";
    // The script reads the credentials as its first argument and takes the rest as challenges.
    std::vector<std::string> args = {credentials};
    args.insert(args.end(), challenges.begin(), challenges.end());
    return linesOf(TestSupport::runPython(program, args));
}

TEST(WWW_AuthenticatePeers, CurlAnswersOurChallenge)
{
    gNowMs = 5000000;
    // Installed before the challenge is built, so that building and checking read the same clock.
    Seam::setClock(&testClock);
    const std::string challenge = WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", "");
    std::string forged = challenge;
    // Picks the last character inside the last quoted value and changes it to a different digit.
    // curl answers the altered challenge like any other, so the refusal expected below shows that
    // a change of one character is noticed.
    const size_t digit = forged.rfind('"') - 1;
    forged[digit] = forged[digit] == '0' ? '1' : '0';

    const std::vector<std::string> answers = curlAnswers({challenge, forged}, "u:p");
    ASSERT_EQ(answers.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answers[0].rfind("Digest ", 0), 0u) << answers[0];
    EXPECT_EQ(WWW_Authenticate::getAuthorizationUsreName(answers[0]), "u");

    // Starts as true so that the successful check has to clear it.
    bool stale = true;
    EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", answers[0], stale));
    EXPECT_FALSE(stale);
    EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("GET", "u", "wrong", answers[0]));
    EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", answers[1])) << answers[1];

    // Moves the clock from 5000000 to 5301000 ms. The same answer was accepted before, so only its
    // age can explain the refusal, and stale must report that.
    gNowMs += 301 * 1000;
    EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", answers[0], stale));
    EXPECT_TRUE(stale);
    Seam::setClock(nullptr);
}

// lighttpd with mod_auth on 127.0.0.1: /digest/ and /basic/ guarded by an
// htdigest file of user "u", password "p", realm "lab".
class Lighttpd : public ::testing::Test {
protected:
    // If an ASSERT fails here, the test body is skipped but TearDown still runs, which is why pid
    // keeps its -1 until the fork.
    void SetUp() override
    {
        port = TestSupport::freeLoopbackPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(::mkdir((dir.path() + "/www").c_str(), 0700), 0);
        for (const char* area : {"digest", "basic"}) {
            ASSERT_EQ(::mkdir((dir.path() + "/www/" + area).c_str(), 0700), 0);
            TestSupport::writeFile(dir.path() + "/www/" + area + "/index.html", "hello\n");
        }
        // An htdigest line is user:realm:hash, with the hash taken over user:realm:password. The
        // realm "lab" is part of the hash, so it must match the realm in the configuration below.
        TestSupport::writeFile(dir.file("htdigest"),
                               "u:lab:" + Md5::md5Hex(SharedBuffer(std::string("u:lab:p"))).toStdString() + "\n");
        TestSupport::writeFile(
            dir.file("lighttpd.conf"),
            "server.document-root = \"" + dir.path() + "/www\"\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + std::to_string(port) + "\n"
            "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            "server.errorlog = \"" + dir.file("error.log") + "\"\n"
            "auth.backend = \"htdigest\"\n"
            "auth.backend.htdigest.userfile = \"" + dir.file("htdigest") + "\"\n"
            "auth.require = ( \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"lab\", "
            "\"require\" => \"valid-user\"),\n"
            "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"lab\", \"require\" => \"valid-user\") )\n");
        // Built before the fork, so the child has nothing left to do but start the server. The -D
        // option keeps lighttpd in the foreground, so pid is the server itself and can be
        // signalled and waited for. If exec fails, _exit ends the child without running the test
        // program's exit handlers.
        const std::string conf = dir.file("lighttpd.conf");
        pid = ::fork();
        if (pid == 0) {
            ::execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // The fork returns before the server is ready, so requests must wait for the port. On
        // failure the server's own log explains why.
        ASSERT_TRUE(TestSupport::waitForTcpListen(static_cast<uint16_t>(port)))
            << TestSupport::readFile(dir.file("error.log"));
    }

    void TearDown() override
    {
        // Without a started child there is nothing to stop, and kill with -1 would signal every
        // process the user may reach.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        // Waiting after SIGTERM reaps the child and makes sure it has ended before the next test
        // starts its own server.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // For each "path" or "path\tAuthorization": the status python's
    // http.client got, and the WWW-Authenticate values joined by ", ".
    std::vector<std::string> fetch(const std::vector<std::string>& requests)
    {
        // A tab separates path and header value on input, and status and challenge on output.
        // Without a tab the Authorization part is empty and no such header is sent.
        const char* program = R"PY(
import http.client, sys
port = int(sys.argv[1])
for request in sys.argv[2:]:
    path, _, authorization = request.partition('\t')
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
    conn.request('GET', path, headers={'Authorization': authorization} if authorization else {})
    response = conn.getresponse()
    response.read()
    print('%d\t%s' % (response.status, ', '.join(response.headers.get_all('WWW-Authenticate') or [])))
    conn.close()
)PY";
        std::vector<std::string> args = {std::to_string(port)};
        args.insert(args.end(), requests.begin(), requests.end());
        return linesOf(TestSupport::runPython(program, args));
    }

    TempDir dir;
    int port = 0;
    pid_t pid = -1;
};

TEST_F(Lighttpd, AcceptsOurDigestAndBasicAnswers)
{
    const std::vector<std::string> challenges = fetch({"/digest/index.html", "/basic/index.html"});
    ASSERT_EQ(challenges.size(), 2u);
    ASSERT_EQ(challenges[0].substr(0, 4), "401\t");
    ASSERT_EQ(challenges[1].substr(0, 4), "401\t");
    const std::string digestChallenge = challenges[0].substr(4);
    const std::string basicChallenge = challenges[1].substr(4);
    std::string sessChallenge = digestChallenge;
    // Makes a second challenge from the server's own by turning "algorithm=MD5", 13 characters
    // long, into "algorithm=MD5-sess". The rest stays as the server issued it, so the server can
    // still judge the answer.
    const size_t algorithm = sessChallenge.find("algorithm=MD5");
    ASSERT_NE(algorithm, std::string::npos) << digestChallenge;
    sessChallenge.insert(algorithm + 13, "-sess");

    struct Case {
        const char* what;
        // Used both to build the answer and as the request target; a digest covers the path, so
        // the two must agree.
        std::string path;
        std::string challenge;
        const char* password;
        const char* status;
    };
    const Case cases[] = {
        {"digest", "/digest/index.html", digestChallenge, "p", "200"},
        {"digest md5-sess", "/digest/index.html", sessChallenge, "p", "200"},
        {"digest wrong password", "/digest/index.html", digestChallenge, "x", "401"},
        {"basic", "/basic/index.html", basicChallenge, "p", "200"},
        {"basic wrong password", "/basic/index.html", basicChallenge, "x", "401"},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) {
        const std::string answer =
            WWW_Authenticate::buildAuthorization("http", "GET", "u", c.password, c.path, c.challenge);
        // An answer is expected even for the wrong passwords: refusing them is the server's part,
        // seen as 401 below.
        ASSERT_NE(answer, "") << c.what << ": " << c.challenge;
        requests.push_back(c.path + "\t" + answer);
    }
    // Results come back in request order, so statuses[i] belongs to cases[i].
    const std::vector<std::string> statuses = fetch(requests);
    ASSERT_EQ(statuses.size(), requests.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].substr(0, 3), cases[i].status) << cases[i].what << ": " << requests[i];
    }
}

}  // namespace
