// HTTP authentication (WWW_Authenticate): any challenge gets an answer
// without line breaks or NULs that names the user, and none when the
// challenge holds one; an Authorization value passes the check only with
// the right Basic pair, since no nonce of ours can be made up; and whatever
// the user name and password hold, the answer to our own Digest challenge is
// refused by the builder or passes the check.
#include "Base/Base64.h"
#include "Base/WWW_Authenticate.h"
#include "FuzzCheck.h"

using Public::Base::Authenticate_Digest;
using Public::Base::Base64;
using Public::Base::WWW_Authenticate;

namespace {

bool holdsBreak(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzText(data, size);

    const std::string answer = WWW_Authenticate::buildAuthorization("HTTP/1.1", "GET", "alice", "secret", "/x", input);
    if (!answer.empty()) {
        FUZZ_CHECK(!holdsBreak(input), "answer to a challenge with a line break or NUL: " + answer);
        FUZZ_CHECK(!holdsBreak(answer), "answer with a line break or NUL: " + answer);
        FUZZ_CHECK(WWW_Authenticate::getAuthorizationUsreName(answer) == "alice", "answer names another user");
    }

    bool stale = false;
    if (WWW_Authenticate::checkAuthenticate("GET", "alice", "secret", input, stale)) {
        FUZZ_CHECK(WWW_Authenticate::getAuthorizationUsreName(input) == "alice", "accepted for another user");
        FUZZ_CHECK(input.find(Base64::encode("alice:secret")) != std::string::npos, "accepted without our nonce");
    }

    // The input split at its first NUL into user name and password.
    const size_t nul = input.find('\0');
    const std::string user = input.substr(0, nul);
    const std::string password = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    const std::string challenge = WWW_Authenticate::buildWWWAuthenticate(Authenticate_Digest, "", "");
    const std::string reply = WWW_Authenticate::buildAuthorization("HTTP/1.1", "GET", user, password, "/x", challenge);
    if (!reply.empty()) {
        FUZZ_CHECK(!holdsBreak(reply), "reply with a line break or NUL: " + reply);
        FUZZ_CHECK(WWW_Authenticate::checkAuthenticate("GET", user, password, reply),
                   "our own challenge answered correctly is refused: " + reply);
        FUZZ_CHECK(WWW_Authenticate::getAuthorizationUsreName(reply) == user, "reply names another user");
    }
    return 0;
}
