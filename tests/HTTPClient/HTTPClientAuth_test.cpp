// ctest-labels: threaded
// ctest-timeout: 300
// The one repetition with credentials after a 401: Digest against lighttpd
// (also for a path ending in "/") and against a python peer that checks the
// repeated POST body and the connection it came on; pre-emptive Basic; a
// 401 that cannot be answered is delivered.
#include "HTTPClientTestKit.h"
#include "HTTPTestServer.h"

#include "Base/Base64.h"
#include "Base/Md5.h"
#include "Socket/HTTPClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace HTTPClientTestKit;

namespace {

enum class Form { Blocking, Callback };
// Loops over this array put each case through both ways of calling request(), so the two must give
// the same status and body.
const Form Forms[] = {Form::Blocking, Form::Callback};

class AuthTest : public WorkerTest {
protected:
    // The client stays in a local until the answer is in. In the callback form request() returns
    // first, and a client destroyed at that point would no longer start its callback. wait() also
    // keeps recorder alive for as long as the callback may use it.
    std::shared_ptr<HTTPClientResponse> run(const std::shared_ptr<HTTPClientRequest>& req, Form form)
    {
        std::shared_ptr<HTTPClient> httpClient = client();
        if (form == Form::Blocking) return httpClient->request(req);
        Recorder recorder;
        EXPECT_TRUE(httpClient->request(req, recorder.callback()));
        return recorder.wait();
    }
};

// lighttpd with Digest (realm "peer", user "u", password "p") on /secret.
class Lighttpd {
public:
    // The port is chosen before the body runs because both the configuration text and the Server
    // need it. The files must all be written before the process starts, so server is set last.
    Lighttpd() : port(TestSupport::freeLoopbackPort())
    {
        ::mkdir(dir.file("www").c_str(), 0700);
        TestSupport::writeFile(dir.file("www/secret"), "behind digest");
        Public::Base::Md5 md5;
        md5.init();
        // An htdigest entry hashes user, realm and password joined by colons. The realm here must
        // equal the one in auth.require below, or even the right password is refused.
        std::string text = "u:peer:p";
        md5.update(text.data(), text.size());
        TestSupport::writeFile(dir.file("htdigest"), "u:peer:" + md5.hex().toStdString() + "\n");
        std::ofstream conf(dir.file("lighttpd.conf"));
        conf << "server.document-root = \"" << dir.file("www") << "\"\n"
             << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
             << "server.errorlog = \"" << dir.file("error.log") << "\"\n"
             << "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
             << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.file("htdigest") << "\"\n"
             << "auth.require = (\"/secret\" => (\"method\" => \"digest\", \"realm\" => \"peer\", \"require\" => \"valid-user\"))\n";
        // Closing flushes the stream. conf lives until the end of the constructor, so without this
        // lighttpd could start on an empty or cut-off configuration.
        conf.close();
        // With -D lighttpd stays in the foreground, so the process started here is the server
        // itself and not a parent that exits at once.
        server.reset(new Server({"lighttpd", "-D", "-f", dir.file("lighttpd.conf")}, port));
    }
    std::string url(const std::string& credentials, const std::string& path) const
    {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port) + path;
    }

    uint16_t port;

private:
    TestSupport::TempDir dir;
    // Declared after dir and so destroyed before it: the server goes first, while its
    // configuration and document root still exist.
    std::unique_ptr<Server> server;
};

TEST_F(AuthTest, DigestAgainstLighttpd)
{
    Lighttpd lighttpd;
    struct Case {
        const char* credentials;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"u:p@", "/secret", 200},
        {"u:p@", "/secret/", 200},  // sent as "/secret": the Digest uri must say so too
        {"u:wrong@", "/secret", 401},  // the second 401 is delivered
        {"", "/secret", 401},          // no credentials: nothing to repeat
    };
    for (const Case& one : cases) {
        for (Form form : Forms) {
            SCOPED_TRACE(std::string(one.credentials) + one.path);
            std::shared_ptr<HTTPClientResponse> response = run(get(lighttpd.url(one.credentials, one.path), 10000), form);
            // A fatal assertion, because the next lines dereference the response.
            ASSERT_TRUE(response);
            EXPECT_EQ(response->header()->statuscode, one.status);
            // Only a 200 carries the file's text; the body of a 401 is lighttpd's own error page.
            if (one.status == 200) EXPECT_EQ(bodyOf(response), "behind digest");
        }
    }
}

// One peer serves all four runs, two body stores times two forms. Each run has its own request and
// client, so each begins without an answered challenge.
TEST_F(AuthTest, RepeatedPostCarriesItsWholeBodyOnTheSameConnection)
{
    Peer peer("digest");
    std::string body = TestSupport::randomBytes(1024 * 1024, 3);
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("body"), body);
    std::string sha = TestSupport::sha256sumOf(dir.file("body"));
    // The repetition has to read the body a second time, so both a memory and a file store must be
    // able to deliver it again from its first byte.
    for (HTTPCacheType store : {HTTPCacheType_Mem, HTTPCacheType_File}) {
        for (Form form : Forms) {
            std::shared_ptr<HTTPClientRequest> req = std::make_shared<HTTPClientRequest>(
                "POST", Public::Base::URL("http://u:p@127.0.0.1:" + std::to_string(peer.port) + "/post"), store);
            req->timeout() = 20000;
            req->content()->write(body.data(), (unsigned int)body.size());
            std::shared_ptr<HTTPClientResponse> response = run(req, form);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->header()->statuscode, 200);
            // One comparison covers both promises: the leading 1 is the connection flag, and a
            // body that was cut short, sent twice or left empty would change the hash.
            EXPECT_EQ(bodyOf(response), "1 " + sha) << "same connection, same body";
        }
    }
}

TEST_F(AuthTest, EveryChallengeIsWeighedAndTheRepetitionFollowsTheConnectionRule)
{
    // The peer answers "<same connection 0/1> <sha256 of the body>" and
    // takes only Digest.
    const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        const char* options;
        const char* sameConnection;
    };
    const Case cases[] = {
        {"basicfirst", "1"},        // Basic offered first, Digest wins
        {"close", "0"},             // a 401 with "close": a new connection
        {"close,basicfirst", "0"},
    };
    for (const Case& one : cases) {
        // The options are fixed when the peer is built, so each case needs its own; both forms
        // then share it.
        Peer peer("digest", one.options);
        for (Form form : Forms) {
            SCOPED_TRACE(std::string(one.options) + (form == Form::Blocking ? " blocking" : " callback"));
            std::shared_ptr<HTTPClientResponse> response =
                run(get("http://u:p@127.0.0.1:" + std::to_string(peer.port) + "/x", 10000), form);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->header()->statuscode, 200);
            EXPECT_EQ(bodyOf(response), std::string(one.sameConnection) + " " + emptySha);
        }
    }
}

TEST_F(AuthTest, BasicGoesOutBeforeAChallengeOnlyInTheCallbackFormWithType1)
{
    // The handler runs on the server's side while the test clears and reads the list, so each
    // access takes this mutex.
    std::mutex seenMutex;
    std::vector<std::string> seen;
    TestSupport::HTTPTestServer server([&](const HTTPHeader& request, const TestSupport::HTTPTestServer::Exchange&) {
        TestSupport::HTTPTestServer::Answer answer;
        std::string authorization = request.header("Authorization").toString();
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.push_back(authorization);
        }
        // Any non-empty value is accepted here. Whether it was the right one shows only in the
        // comparison of seen at the end.
        if (authorization.empty()) {
            answer.status = 401;
            if (request.url.getPath(false) == "/basic") answer.fields.push_back({"WWW-Authenticate", "Basic realm=\"x\""});
        }
        return answer;
    });
    // For "u:p" this is "Basic dTpw".
    std::string basic = "Basic " + Public::Base::Base64::encode("u:p");
    struct Case {
        Form form;
        Public::Base::Authenticate_Type type;
        const char* path;
        int status;
        // One entry per request in order of arrival, empty where no Authorization was sent: {"",
        // basic} means a bare request, a 401 and one repetition.
        std::vector<std::string> authorizations;
    };
    const std::vector<Case> cases = {
        {Form::Callback, Public::Base::Authenticate_Basic, "/basic", 200, {basic}},
        {Form::Blocking, Public::Base::Authenticate_Basic, "/basic", 200, {"", basic}},
        {Form::Callback, Public::Base::Authenticate_None, "/basic", 200, {"", basic}},
        // A 401 without a challenge is delivered as it is.
        {Form::Blocking, Public::Base::Authenticate_None, "/bare", 401, {""}},
    };
    for (const Case& one : cases) {
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.clear();
        }
        std::shared_ptr<HTTPClientRequest> req = get("http://u:p@127.0.0.1:" + std::to_string(server.port()) + one.path);
        req->setAuthenType(one.type);
        std::shared_ptr<HTTPClientResponse> response = run(req, one.form);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header()->statuscode, one.status);
        std::lock_guard<std::mutex> guard(seenMutex);
        // The whole list is compared, so a needless first request or an extra repetition fails
        // even when the final status is right.
        EXPECT_EQ(seen, one.authorizations);
    }
}

}  // namespace
