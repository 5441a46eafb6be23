/*
 * Checks both sides of HTTP and RTSP authentication: the challenges a server sends, the answers a
 * client builds, and the server's check of those answers. Expected Digest responses come from
 * fixed values, from hashes put together by hand, or from Python's urllib. Tests that depend on
 * the age of a nonce run in a fixture that swaps the clock for a global counter, so the clock must
 * be installed before a nonce is issued and moved only by the fixture. A small attribute reader
 * picks single fields out of header text, and tables of cases drive most of the tests.
 */
#include "Base/WWW_Authenticate.h"

#include "Base/Base64.h"
#include "Base/Md5.h"
#include "Base/WWW_AuthenticateSeam.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

using namespace Public::Base;
namespace Seam = Public::Base::WWW_AuthenticateSeam;

namespace {

// The realm that the server's Digest challenges carry whatever realm the caller passes. An answer
// naming another realm is refused, so Answer starts out with this one.
const char kRealm[] = "Taliverde Public RTSP";

// Milliseconds, shared by the test clock and the fixture. It is global because the clock is
// installed as a plain function, which has no object to read from.
std::atomic<uint64_t> gNowMs{1000000};

uint64_t testClock()
{
    // Time stands still between calls to advanceSeconds, so the age of a nonce is exactly what a
    // test has added.
    return gNowMs.load();
}

// One attribute of a header value, quoted (unescaped here) or bare; "<none>"
// when absent. Names are matched whole.
std::string attr(const std::string& text, const std::string& name)
{
    // The equals sign is part of the key, so a longer name that merely starts with this one does
    // not match.
    const std::string key = name + "=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // A match must follow a blank or a comma, or start the text. In 'cnonce="c", nonce="n"'
        // the first "nonce=" is found at position 1 behind a 'c' and skipped; the second follows a
        // blank and gives n.
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ',') continue;
        size_t pos = at + key.size();
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            // A backslash is dropped and the character after it is taken as it is, so an escaped
            // quote does not end the value: a\"b is read as a"b. The second bounds check covers
            // text that ends right after a backslash.
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                if (text[pos] == '\\') ++pos;
                if (pos < text.size()) value += text[pos];
            }
        } else {
            while (pos < text.size() && text[pos] != ',' && text[pos] != ' ') value += text[pos++];
        }
        // The first whole match wins. An attribute that is present but empty gives "", which stays
        // distinct from the answer for an absent one.
        return value;
    }
    return "<none>";
}

bool isLowerHex(const std::string& text, size_t digits)
{
    // The length is compared as well, so a truncated or padded value fails even when its
    // characters are all hex digits. Upper-case digits fail.
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "Digest realm=<ours>, nonce=<32 hex digits>" and then tail.
bool isOurDigestChallenge(const std::string& challenge, const std::string& tail = "")
{
    // Spelled out rather than built from kRealm, so the expected wire text stands on its own.
    const std::string head = "Digest realm=\"Taliverde Public RTSP\", nonce=\"";
    // The size is compared before the pieces are cut out, which keeps substr within the text. The
    // 33 is 32 digits plus the closing quote: the head is 45 characters, so a challenge without a
    // tail has 78, and one ending in ", stale=true" has 90.
    return challenge.rfind(head, 0) == 0 && challenge.size() == head.size() + 33 + tail.size() &&
           isLowerHex(challenge.substr(head.size(), 32), 32) && challenge[head.size() + 32] == '"' &&
           challenge.substr(head.size() + 33) == tail;
}

std::string md5Hex(const std::string& text)
{
    // Gives the digest as lower-level building block, so that a test can assemble an expected
    // response without calling the builder under test.
    return Md5::md5Hex(SharedBuffer(text)).toStdString();
}

// Puts the library on the test clock for the length of one test. The clock is global state, so
// tests that use it must derive from this fixture and must not run side by side in one process.
class AuthClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset for each test, since the previous one may have moved it.
        gNowMs = 1000000;
        Seam::setClock(&testClock);
    }
    // Takes the test clock out again, so that it does not stay installed for tests outside this
    // fixture.
    void TearDown() override { Seam::setClock(nullptr); }

    // Takes negative steps too. The product is converted to unsigned and the addition wraps, so
    // -302 seconds adds 2^64 - 302000 and the counter ends up 302000 ms lower.
    static void advanceSeconds(int64_t seconds) { gNowMs += static_cast<uint64_t>(seconds * 1000); }

    static std::string nonceOf(const std::string& challenge) { return attr(challenge, "nonce"); }

    // A Digest answer as a client computes it, with every field chosen.
    struct Answer {
        // The defaults make an answer that passes for user "u" and password "p" once a nonce from
        // the server is filled in.
        std::string user = "u";
        std::string realm = kRealm;
        std::string nonce;
        std::string uri = "/dir/index.html";
        // Left out of the header while empty.
        std::string algorithm;
        // An empty qop leaves nc and cnonce out of the header as well, so the three have to be set
        // together.
        std::string qop;
        std::string nc;
        std::string cnonce;
        // Goes into the response hash and nowhere else in the text.
        std::string password = "p";

        // The response is computed from the same fields that are printed. An answer with a changed
        // realm, user or nonce therefore agrees with itself, and a refusal comes from the value of
        // that field. Values are put between quotes without escaping, so they must hold no quotes
        // or backslashes.
        std::string text() const
        {
            std::string out = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                              "\", uri=\"" + uri + "\"";
            if (!algorithm.empty()) out += ", algorithm=" + algorithm;
            // The qop and nc values are written bare and cnonce is quoted.
            if (!qop.empty()) out += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
            // The method is fixed to GET and the body digest is empty, so a check for another
            // method has to fail.
            out += ", response=\"" +
                   WWW_Authenticate::buildDigestAuthorizationResponse("GET", uri, realm, nonce, qop, nc, cnonce,
                                                                      user, password, algorithm, "") +
                   "\"";
            return out;
        }
    };
};

TEST(WWW_Authenticate, Rfc2617ExampleResponse)
{
    // Arguments run method, uri, realm, nonce, qop, nc, cnonce, user, password, algorithm, body
    // digest. An empty algorithm gives the plain MD5 form.
    EXPECT_EQ(WWW_Authenticate::buildDigestAuthorizationResponse(
                  "GET", "/dir/index.html", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth",
                  "00000001", "0a4f113b", "Mufasa", "Circle Of Life", "", ""),
              "6629fae49393a05397450978507c4ef1");
    // auth-int hashes the body's digest into HA2; MD5-sess re-keys HA1.
    const std::string ha1 = md5Hex("u:r:p");
    // The expected value is assembled by hand: the inner hash covers POST, /x and the digest of
    // the body, and the outer one joins ha1, n, 00000001, c, auth-int and that inner hash.
    EXPECT_EQ(WWW_Authenticate::buildDigestAuthorizationResponse("POST", "/x", "r", "n", "auth-int", "00000001", "c",
                                                                 "u", "p", "", md5Hex("body")),
              md5Hex(ha1 + ":n:00000001:c:auth-int:" + md5Hex("POST:/x:" + md5Hex("body"))));
    // The odd spelling shows that the algorithm name is matched without regard to case. With no
    // qop the cnonce goes into the session key, md5 of ha1:n:c, but not into the outer hash.
    EXPECT_EQ(WWW_Authenticate::buildDigestAuthorizationResponse("GET", "/x", "r", "n", "", "", "c", "u", "p",
                                                                 "md5-SESS", ""),
              md5Hex(md5Hex(ha1 + ":n:c") + ":n:" + md5Hex("GET:/x")));
}

TEST_F(AuthClock, ServerChallenges)
{
    // The third argument leaves no trace in a Basic challenge.
    EXPECT_EQ(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Basic, "cams", "x"), "Basic realm=\"cams\"");
    // Quotes and backslashes in the realm get a backslash in front, so the realm a "b" \c goes out
    // as a \"b\" \\c.
    EXPECT_EQ(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Basic, "a \"b\" \\c", ""),
              "Basic realm=\"a \\\"b\\\" \\\\c\"");
    // A realm with CR LF would start a new header line, so the whole challenge is given up and an
    // empty string comes back. The same holds for the control byte in the next case, while a tab
    // is kept as it is.
    EXPECT_EQ(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Basic, "a\r\nX-Evil: 1", ""), "");
    EXPECT_EQ(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Basic, "a\x01", ""), "");
    EXPECT_EQ(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Basic, "tab\there", ""),
              "Basic realm=\"tab\there\"");

    // Holds the nonces in the order of the types below. The first eight digits, the time stamp,
    // are compared for the first two.
    std::vector<std::string> nonces;
    // None and the number 3 are answered like Digest, and the realm passed in does not show up in
    // the challenge.
    for (Authenticate_Type type : {Authenticate_None, Authenticate_Digest, static_cast<Authenticate_Type>(3)}) {
        const std::string challenge = WWW_Authenticate::buildWWWAuthenticate(type, "ignored", "");
        EXPECT_TRUE(isOurDigestChallenge(challenge)) << challenge;
        nonces.push_back(attr(challenge, "nonce"));
    }
    // The fourth argument appends the stale marker, which tells a client that its nonce has
    // expired and not that its password is wrong.
    EXPECT_TRUE(isOurDigestChallenge(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", "", true),
                                     ", stale=true"));
    // Same second on the fixed clock, same realm: the nonce is a function of the time only.
    EXPECT_EQ(nonces[0].substr(0, 8), nonces[1].substr(0, 8));
}

TEST_F(AuthClock, DigestNonceAgeAndStale)
{
    // One nonce serves the whole table; the rows differ in its age and in the password the server
    // expects.
    const std::string nonce = nonceOf(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", ""));
    struct Case {
        int64_t advance;  // seconds past the previous row
        const char* password;
        bool passes;
        bool stale;
    };
    // The ages of the rows are 0, 299, 299, 300, 301, 301 and -1 seconds. A nonce is good up to
    // 299 seconds and stale from 300 on. Stale is reported for an answer that is otherwise right,
    // so the wrong password at age 301 is a plain refusal.
    const Case cases[] = {
        {0, "p", true, false},    {299, "p", true, false},   {0, "wrong", false, false},
        {1, "p", false, true},    {1, "p", false, true},     {0, "wrong", false, false},
        {-302, "p", false, false},  // issued in the future: not ours
    };
    // Its password stays "p". The rows with "wrong" change what the server compares against, not
    // the answer.
    Answer answer;
    answer.nonce = nonce;
    // Kept for the failure messages; the check itself reads the clock.
    int64_t age = 0;
    for (const Case& c : cases) {
        advanceSeconds(c.advance);
        age += c.advance;
        // Starts out true so that a check that leaves the flag untouched fails the rows expecting
        // false.
        bool stale = true;
        EXPECT_EQ(WWW_Authenticate::checkAuthenticate("GET", "u", c.password, answer.text(), stale), c.passes)
            << "age " << age << " password " << c.password;
        EXPECT_EQ(stale, c.stale) << "age " << age;
    }
}

TEST_F(AuthClock, DigestCheckRefusals)
{
    const std::string nonce = nonceOf(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", ""));
    std::string forged = nonce;
    // Index 20 lies behind the eight digits of the time stamp. The new digit differs from the old
    // one whatever that was, and it is still a hex digit, so the format stays valid.
    forged[20] = forged[20] == '0' ? '1' : '0';
    // Sixty seconds give the second challenge a different time stamp, while the first nonce is
    // still within its 300 seconds for the table below. The re-stamped nonce takes 8 digits from
    // the new one and 24 from the old, which keeps the length at 32.
    advanceSeconds(60);
    // A fresh time stamp on an old MAC.
    const std::string restamped = nonceOf(WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", ""))
                                      .substr(0, 8) +
                                  nonce.substr(8);
    // The same hex number in capitals, to show that a nonce has to come back in the spelling it
    // was issued in.
    std::string upper = nonce;
    for (char& c : upper) c = static_cast<char>(toupper(c));

    struct Case {
        const char* what;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing. What a row needs has to come in through the string argument.
        void (*change)(Answer&, const std::string&);
        std::string value;
        bool passes;
    };
    auto setNonce = [](Answer& a, const std::string& v) { a.nonce = v; };
    auto setRealm = [](Answer& a, const std::string& v) { a.realm = v; };
    auto setUser = [](Answer& a, const std::string& v) { a.user = v; };
    auto setAlgorithm = [](Answer& a, const std::string& v) { a.algorithm = v; };
    // Sets nc and cnonce along with qop, because text() prints the three together and hashes them
    // into the response.
    auto setQop = [](Answer& a, const std::string& v) {
        a.qop = v;
        a.nc = "00000001";
        a.cnonce = "0a4f113b";
    };
    // Announces qop auth but sends an empty nc and cnonce. The string argument is ignored.
    auto noCounters = [](Answer& a, const std::string&) {
        a.qop = "auth";
        a.nc = "";
        a.cnonce = "";
    };
    // The realm, user and qop rows carry a response that fits their changed field, so what is
    // tested is the check of the field. An absent algorithm, MD5 and MD5-sess are taken; SHA-256
    // and auth-int are not.
    const Case cases[] = {
        {"as issued", setNonce, nonce, true},
        {"forged MAC digit", setNonce, forged, false},
        {"re-stamped", setNonce, restamped, false},
        {"upper-case nonce", setNonce, upper, false},
        {"short nonce", setNonce, nonce.substr(1), false},
        {"other realm", setRealm, "DEZO", false},
        {"other user", setUser, "v", false},
        {"MD5", setAlgorithm, "MD5", true},
        {"MD5-sess", setAlgorithm, "MD5-sess", true},
        {"SHA-256", setAlgorithm, "SHA-256", false},
        {"qop auth", setQop, "auth", true},
        {"qop auth-int", setQop, "auth-int", false},
        {"qop auth without nc and cnonce", noCounters, "", false},
    };
    for (const Case& c : cases) {
        // A new answer for each row, so that no change carries over to the next.
        Answer answer;
        answer.nonce = nonce;
        c.change(answer, c.value);
        EXPECT_EQ(WWW_Authenticate::checkAuthenticate("GET", "u", "p", answer.text()), c.passes) << c.what;
    }
    // The method is part of the answer.
    Answer answer;
    // The response is computed for GET, so checking it against POST must fail although the nonce,
    // user and password are right.
    answer.nonce = nonce;
    EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("POST", "u", "p", answer.text()));
    // Names are matched whole, whatever their order.
    setQop(answer, "auth");
    // Moves cnonce to the front. The text 'Digest username="u", ..., nc=00000001,
    // cnonce="0a4f113b", response="..."' becomes 'Digest cnonce="0a4f113b", username="u", ...,
    // nc=00000001, response="..."'. A search for nonce that matched inside cnonce would now hit
    // the wrong value first.
    const std::string text = answer.text();
    const size_t cnonceAt = text.find(", cnonce=");
    const size_t cnonceEnd = text.find(',', cnonceAt + 2);
    const std::string reordered = "Digest" + text.substr(cnonceAt + 1, cnonceEnd - cnonceAt - 1) + "," +
                                  text.substr(6, cnonceAt - 6) + text.substr(cnonceEnd);
    // Guards the cutting above: if the format of text() changes, the test stops here and does not
    // blame the check.
    ASSERT_EQ(reordered.find("Digest cnonce="), 0u) << reordered;
    EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", reordered)) << reordered;
}

TEST_F(AuthClock, OwnClientAgainstOwnServer)
{
    // A pre-emptive Digest answer is refused; the real challenge's answer passes.
    const std::string preemptive =
        WWW_Authenticate::buildAuthorizationByRandom("http", Authenticate_Digest, "GET", "u", "p", "/a");
    // With no challenge to answer, the client fills in a realm and a nonce of its own. Neither
    // comes from the server, which is why the check below refuses the answer.
    EXPECT_EQ(attr(preemptive, "realm"), "DEZO");
    EXPECT_EQ(attr(preemptive, "qop"), "auth");
    EXPECT_TRUE(isLowerHex(attr(preemptive, "nonce"), 32));
    EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", preemptive));

    // Answered several times below. The clock does not move, so the nonce keeps age 0, and using
    // it more than once is accepted.
    const std::string challenge = WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", "");
    for (const char* protocol : {"http", "rtsp"}) {
        const std::string answer = WWW_Authenticate::buildAuthorization(protocol, "GET", "u", "p", "/a", challenge);
        EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", answer)) << answer;
        // The same answer checked against another password, so that the pass above is known to
        // depend on it.
        EXPECT_FALSE(WWW_Authenticate::checkAuthenticate("GET", "u", "q", answer));
        EXPECT_EQ(WWW_Authenticate::getAuthorizationUsreName(answer), "u");
    }

    // Quotes and backslashes in the user name survive the round trip.
    const std::string odd = "a\"b\\c";
    // The user name is a"b\c. In the header it must read a\"b\\c, and both the check and the name
    // reader must undo the escaping before they compare or return it.
    const std::string answer = WWW_Authenticate::buildAuthorization("http", "GET", odd, "p", "/a", challenge);
    EXPECT_NE(answer.find("username=\"a\\\"b\\\\c\""), std::string::npos) << answer;
    EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", odd, "p", answer));
    EXPECT_EQ(WWW_Authenticate::getAuthorizationUsreName(answer), odd);

    // Long request targets pass up to the size our own server reads.
    const std::string longUri = "/" + std::string(8000, 'q');
    // This target has 8001 characters and is accepted. Twice that, 16002, makes the builder return
    // an empty string, and the same happens for a user name of that length.
    const std::string longAnswer = WWW_Authenticate::buildAuthorization("http", "GET", "u", "p", longUri, challenge);
    EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", longAnswer));
    EXPECT_EQ(WWW_Authenticate::buildAuthorization("http", "GET", "u", "p", longUri + longUri, challenge), "");
    EXPECT_EQ(WWW_Authenticate::buildAuthorization("http", "GET", longUri + longUri, "p", "/a", challenge), "");

    // Basic needs nothing from the server, so an answer sent before any challenge passes.
    const std::string basic =
        WWW_Authenticate::buildAuthorizationByRandom("http", Authenticate_Basic, "GET", "u", "p", "/a");
    EXPECT_EQ(basic, "Basic " + Base64::encode("u:p"));
    EXPECT_TRUE(WWW_Authenticate::checkAuthenticate("GET", "u", "p", basic));
}

TEST(WWW_Authenticate, CredentialsCheckAndUserName)
{
    // The right credentials for the checks below, which expect user "user" and password "pw".
    const std::string good = Base64::encode("user:pw");
    struct Case {
        std::string authorization;
        bool passes;
        // What the name reader gives. It does not depend on the password: a row can be refused and
        // still name a user.
        std::string user;
    };
    // Credentials split at the first colon, so a:b:c names "a", and text without a colon is taken
    // as a name but does not pass. Parameters, line breaks or a second scheme after the
    // credentials make both functions give up. So does a user name given twice, even when the two
    // spellings differ in case.
    const Case cases[] = {
        {"Basic " + good, true, "user"},
        {"basic  " + good + " ", true, "user"},
        {"Basic " + Base64::encode("user:px"), false, "user"},
        {"Basic " + good + ", realm=\"x\"", false, ""},
        {"Basic " + good + "\r\nX: y", false, ""},
        {"Basic", false, ""},
        {"XBasic " + good, false, ""},
        {good, false, ""},
        {"Basic " + Base64::encode("nocolon"), false, "nocolon"},
        {"Basic " + Base64::encode(":pw"), false, ""},
        {"Basic " + Base64::encode("a:b:c"), false, "a"},
        {"Basic !!!", false, ""},
        {"Digest username=\"dig\", realm=\"r\"", false, "dig"},
        {"Digest username=dig, cnonce=\"x\"", false, "dig"},
        {"Digest username=\"dig\", Username=\"x\"", false, ""},
        {"Digest username=\"dig", false, ""},
        {"Digest username=\"" + std::string(10 * 1024, 'd') + "\"", false, ""},
        {"Digest username=\"d\r\nX: y\"", false, ""},
        {"Digest username=\"dig\", Basic " + good, false, ""},
        {"Negotiate abc==", false, ""},
        {"", false, ""},
    };
    // Both functions get the same text, so a row shows where they agree and where just the name
    // can be read.
    for (const Case& c : cases) {
        EXPECT_EQ(WWW_Authenticate::checkAuthenticate("GET", "user", "pw", c.authorization), c.passes)
            << c.authorization;
        EXPECT_EQ(WWW_Authenticate::getAuthorizationUsreName(c.authorization), c.user) << c.authorization;
    }
}

TEST(WWW_Authenticate, ChallengeChoice)
{
    struct Case {
        const char* what;
        std::string challenge;
        std::string protocol;
        // An empty scheme means that the builder must return an empty string, and the fields after
        // it are then unused.
        std::string scheme;  // "Basic", "Digest" or "" for no answer
        std::string nonce;
        std::string qop;
        std::string algorithm;
        std::string opaque;
    };
    // Long enough to be refused both as a quoted and as a bare value.
    const std::string big(10 * 1024, 'n');
    // The first Digest challenge that can be computed wins, then Basic; one malformed part spoils
    // the whole header. The answer names MD5 even when the challenge gave no algorithm. The row
    // with a NUL byte passes its length, 29, because a string built from the literal alone would
    // end at that byte.
    const Case cases[] = {
        {"digest wins over basic", "Basic realm=\"b\", Digest realm=\"r\", nonce=\"n1\"", "http", "Digest", "n1",
         "<none>", "MD5", "<none>"},
        {"basic in a realm", "Digest realm=\"Basic area\", nonce=\"n1\"", "http", "Digest", "n1", "<none>", "MD5",
         "<none>"},
        {"basic alone", "Basic realm=\"b\"", "http", "Basic", "", "", "", ""},
        {"scheme names ignore case", "dIGEST realm=\"r\", nonce=\"n1\"", "http", "Digest", "n1", "<none>", "MD5",
         "<none>"},
        {"qop list gets auth", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int, auth\"", "http", "Digest", "n1",
         "auth", "MD5", "<none>"},
        {"auth-int alone", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"", "http", "Digest", "n1", "auth-int",
         "MD5", "<none>"},
        {"unknown qop", "Digest realm=\"r\", nonce=\"n1\", qop=\"x-new\"", "http", "", "", "", "", ""},
        {"rtsp drops qop auth", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", "RTSP", "Digest", "n1", "<none>",
         "MD5", "<none>"},
        {"bare algorithm", "Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=auth", "http", "Digest", "n1",
         "auth", "MD5-sess", "<none>"},
        {"unknown algorithm", "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256", "http", "", "", "", "", ""},
        {"unknown algorithm, basic offered", "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256, Basic realm=\"b\"",
         "http", "Basic", "", "", "", ""},
        {"first digest we can compute",
         "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256, Digest realm=\"r\", nonce=\"n2\", algorithm=MD5",
         "http", "Digest", "n2", "<none>", "MD5", "<none>"},
        {"cnonce is not nonce", "Digest cnonce=\"c\", realm=\"r\", nonce=\"n1\"", "http", "Digest", "n1", "<none>",
         "MD5", "<none>"},
        {"opaque echoed", "Digest realm=\"r\", nonce=\"n1\", opaque=\"o p\\\"q\"", "http", "Digest", "n1", "<none>",
         "MD5", "o p\"q"},
        {"escaped realm", "Digest realm=\"a\\\"b\", nonce=\"n1\"", "http", "Digest", "n1", "<none>", "MD5",
         "<none>"},
        {"list with empty elements", ", Digest realm=\"r\",, nonce=\"n1\",", "http", "Digest", "n1", "<none>", "MD5",
         "<none>"},
        {"digest without nonce", "Digest realm=\"r\"", "http", "", "", "", "", ""},
        {"unknown scheme", "Newauth realm=\"apps\", type=1", "http", "", "", "", "", ""},
        {"no scheme", "realm=\"r\", nonce=\"n1\"", "http", "", "", "", "", ""},
        {"open quote", "Digest realm=\"r, nonce=\"n1", "http", "", "", "", "", ""},
        {"duplicate nonce", "Digest realm=\"r\", nonce=\"n1\", nonce=\"n2\"", "http", "", "", "", "", ""},
        {"duplicate in another case", "Digest realm=\"r\", nonce=\"n1\", NONCE=\"n2\"", "http", "", "", "", "", ""},
        {"10 KiB nonce", "Digest realm=\"r\", nonce=\"" + big + "\"", "http", "", "", "", "", ""},
        {"10 KiB bare value", "Digest realm=\"r\", nonce=" + big, "http", "", "", "", "", ""},
        {"CR LF in a quoted value", "Digest realm=\"r\r\nX-Evil: 1\", nonce=\"n1\"", "http", "", "", "", "", ""},
        {"CR LF between challenges", "Basic realm=\"b\"\r\nDigest realm=\"r\", nonce=\"n1\"", "http", "", "", "",
         "", ""},
        {"NUL", std::string("Digest realm=\"r\0\", nonce=\"n1\"", 29), "http", "", "", "", "", ""},
        {"missing value", "Digest realm=, nonce=\"n1\"", "http", "", "", "", "", ""},
        {"empty", "", "http", "", "", "", "", ""},
        {"garbage", "\"\"\"==,,", "http", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = WWW_Authenticate::buildAuthorization(c.protocol, "GET", "u", "p", "/a", c.challenge);
        // The comparison is with an empty string, so a partly built answer fails too.
        if (c.scheme.empty()) {
            EXPECT_EQ(answer, "") << c.what;
            continue;
        }
        if (c.scheme == "Basic") {
            EXPECT_EQ(answer, "Basic " + Base64::encode("u:p")) << c.what;
            continue;
        }
        // Stops the test, since the attribute checks below mean nothing for another scheme.
        ASSERT_EQ(answer.rfind("Digest ", 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(answer.find_first_of("\r\n"), std::string::npos) << c.what;
        EXPECT_EQ(attr(answer, "nonce"), c.nonce) << c.what;
        EXPECT_EQ(attr(answer, "qop"), c.qop) << c.what;
        EXPECT_EQ(attr(answer, "algorithm"), c.algorithm) << c.what;
        EXPECT_EQ(attr(answer, "opaque"), c.opaque) << c.what;
        const std::string qop = c.qop == "<none>" ? "" : c.qop;
        const std::string nc = qop.empty() ? "" : "00000001";
        EXPECT_EQ(attr(answer, "nc"), qop.empty() ? "<none>" : nc) << c.what;
        // The client picks the cnonce itself, so the test reads it from the answer and checks its
        // form, eight lower-case hex digits.
        const std::string cnonce = qop.empty() ? "" : attr(answer, "cnonce");
        if (!qop.empty()) {
            EXPECT_TRUE(isLowerHex(cnonce, 8)) << c.what;
        }
        // With auth-int the response covers the body. The client builder is given none, so the
        // digest is that of an empty text.
        const std::string entityDigest = qop == "auth-int" ? md5Hex("") : "";
        // Recomputed from the answer's own realm with its escapes undone. For the escaped realm
        // the hash must therefore cover a"b, not the a\"b seen in the header.
        EXPECT_EQ(attr(answer, "response"),
                  WWW_Authenticate::buildDigestAuthorizationResponse("GET", "/a", attr(answer, "realm"), c.nonce, qop,
                                                                     nc, cnonce, "u", "p", c.algorithm, entityDigest))
            << c.what;
    }
}

TEST(WWW_Authenticate, NoControlBytesFromCallerValues)
{
    // Both schemes are tried with each pair. A Basic answer does not contain the target, and yet a
    // control byte in the target is refused there as well.
    const std::string digest = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
    const std::string basic = "Basic realm=\"b\"";
    struct Case {
        std::string user;
        std::string uri;
    };
    // The strings with a NUL byte give their length, 3, so that the byte reaches the builder.
    const Case cases[] = {
        {"u\r\nX-Evil: 1", "/a"},
        {"u\n", "/a"},
        {std::string("u\0v", 3), "/a"},
        {"u", "/a\r\nX-Evil: 1"},
        {"u", std::string("/a\0", 3)},
        {"u\x10v", "/a"},
        {"u", "/a\x7f"},
    };
    for (const Case& c : cases) {
        for (const std::string& challenge : {digest, basic}) {
            EXPECT_EQ(WWW_Authenticate::buildAuthorization("http", "GET", c.user, "p", c.uri, challenge), "")
                << challenge;
        }
        // The builder that works without a challenge must refuse the same values.
        EXPECT_EQ(WWW_Authenticate::buildAuthorizationByRandom("http", Authenticate_Digest, "GET", c.user, "p", c.uri),
                  "");
    }
    // A password never reaches the header as text, so any byte is fine.
    EXPECT_NE(WWW_Authenticate::buildAuthorization("http", "GET", "u", "p\r\n", "/a", digest), "");
}

// Our answers against python's urllib digest handler, the cnonce fixed to ours.
TEST(WWW_Authenticate, AnswersMatchPythonUrllib)
{
    // Arguments: user, password, realm, nonce, then qop, algorithm and
    // cnonce of each case; one header a line.
    const char* program = R"PY(
import sys, urllib.request
user, pw, realm, nonce = sys.argv[1:5]
rest = sys.argv[5:]

class Handler(urllib.request.AbstractDigestAuthHandler):
    cnonce = ''
    def get_cnonce(self, nonce):
        return self.cnonce
    def get_algorithm_impls(self, algorithm):
        if algorithm.upper() != 'MD5-SESS':
            return super().get_algorithm_impls(algorithm)
        H, KD = super().get_algorithm_impls('MD5')
        a1 = '%s:%s:%s' % (user, realm, pw)
        sess = lambda x: H('%s:%s:%s' % (H(a1), nonce, self.cnonce)) if x == a1 else H(x)
        return sess, KD

mgr = urllib.request.HTTPPasswordMgr()
mgr.add_password(realm, 'http://127.0.0.1/', user, pw)
req = urllib.request.Request('http://127.0.0.1/dir/index.html?x=1')
for i in range(0, len(rest), 3):
    qop, algorithm, cnonce = rest[i:i + 3]
    chal = {'realm': realm, 'nonce': nonce, 'opaque': 'op4'}
    if qop: chal['qop'] = qop
    if algorithm: chal['algorithm'] = algorithm
    handler = Handler(mgr)
    handler.cnonce = cnonce
    print('Digest ' + handler.get_authorization(req, chal))
)PY";
    // An empty string means that the challenge leaves the attribute out.
    struct Case {
        const char* qop;
        const char* algorithm;
    };
    // MD5-sess is paired with qop auth, because its key needs a cnonce and the answer carries one
    // when there is a qop.
    const Case cases[] = {{"", ""}, {"auth", ""}, {"auth", "MD5"}, {"", "MD5"}, {"auth", "MD5-sess"}};
    const std::string realm = "test@host";
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    std::vector<std::string> ours;
    // Four arguments shared by the cases; the loop adds three more for each.
    std::vector<std::string> args = {"Mufasa", "Circle Of Life", realm, nonce};
    for (const Case& c : cases) {
        std::string challenge = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", opaque=\"op4\"";
        // Tests the first character, which is the terminator when the string is empty.
        if (*c.qop) challenge += std::string(", qop=\"") + c.qop + "\"";
        if (*c.algorithm) challenge += std::string(", algorithm=") + c.algorithm;
        ours.push_back(WWW_Authenticate::buildAuthorization("http", "GET", "Mufasa", "Circle Of Life",
                                                            "/dir/index.html?x=1", challenge));
        // Handing our random cnonce to Python makes both sides hash the same input. Without a qop
        // there is none to pass, and the filler keeps the arguments in groups of three.
        args.insert(args.end(), {c.qop, c.algorithm, *c.qop ? attr(ours.back(), "cnonce") : "unused"});
    }
    // Python prints one header for each case, in the order of the arguments, so line i belongs to
    // ours[i].
    std::istringstream lines(TestSupport::runPython(program, args));
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string theirs;
        ASSERT_TRUE(std::getline(lines, theirs)) << i;
        for (const char* name :
             {"username", "realm", "nonce", "uri", "algorithm", "qop", "nc", "cnonce", "response", "opaque"}) {
            EXPECT_EQ(attr(ours[i], name), attr(theirs, name))
                << name << " qop=" << cases[i].qop << " algorithm=" << cases[i].algorithm << "\nours:   " << ours[i]
                << "\ntheirs: " << theirs;
        }
    }
}

}  // namespace
