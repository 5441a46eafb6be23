/*
 * Builds and checks Basic and Digest credentials for both ends of a connection. On the server side
 * buildWWWAuthenticate issues a challenge with a fresh nonce, and checkAuthenticate parses the
 * answer, computes the expected response and compares the two. On the client side
 * buildAuthorization picks a challenge it can answer and builds the header value. Both sides hash
 * through buildDigestAuthorizationResponse, so a change there affects what is sent as well as what
 * is accepted. The builders report failure with an empty string.
 */
#include "Base/WWW_Authenticate.h"

#include "AuthHeader.h"
#include "DigestNonce.h"

#include "Base/Base64.h"
#include "Base/Guid.h"
#include "Base/Md5.h"
#include "Base/StringEx.h"

#include <openssl/crypto.h>

#include <vector>

namespace Public {
namespace Base {
namespace {

// Goes into the challenge, the nonce and the client's hash, and checkAuthenticate demands the same
// text back, so all of them must use this one constant.
const char kServerRealm[] = "Taliverde Public RTSP";
// No count is kept between calls: each answer with a qop takes a new cnonce and so is always the
// first use.
const char kNonceCount[] = "00000001";

std::string md5Hex(const std::string& text)
{
    return Md5::md5Hex(SharedBuffer(text)).toStdString();
}

bool sameSecret(const std::string& a, const std::string& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides.
    // Its running time does not depend on where the bytes differ, unlike ==.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isSessAlgorithm(const std::string& algorithm)
{
    return StringEx::iequals(algorithm, "MD5-sess");
}

// MD5 and MD5-sess are all we compute; no algorithm means MD5.
bool isKnownAlgorithm(const std::string* algorithm)
{
    return algorithm == nullptr || StringEx::iequals(*algorithm, "MD5") || isSessAlgorithm(*algorithm);
}

// The qop we answer from a challenge's list: "auth" when offered, else
// "auth-int"; "" when none is offered; false when only unknown ones are.
bool chooseQop(const std::string* offered, std::string& qop)
{
    // Called for one challenge after another, so what a refused one left behind must be wiped.
    qop.clear();
    if (offered == nullptr) return true;
    bool hasAuthInt = false;
    for (std::string item : StringEx::split(*offered, ",")) {
        const size_t first = item.find_first_not_of(" \t");
        const size_t last = item.find_last_not_of(" \t");
        // An item of blanks only has no first character to cut from and becomes empty, matching
        // neither name.
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
        if (StringEx::iequals(item, "auth")) {
            qop = "auth";
            // "auth" ends the search wherever it stands, so "auth-int, auth" still gives "auth".
            return true;
        }
        if (StringEx::iequals(item, "auth-int")) hasAuthInt = true;
    }
    if (hasAuthInt) qop = "auth-int";
    return hasAuthInt;
}

std::string valueOr(const std::string* value)
{
    return value != nullptr ? *value : std::string();
}

// One credentials item, as an "Authorization" value carries.
bool parseCredentials(const std::string& authorization, AuthChallenge& credentials)
{
    std::vector<AuthChallenge> items;
    // A challenge header may list several schemes, but an answer must hold exactly one.
    if (!parseAuthHeader(authorization, items) || items.size() != 1) return false;
    credentials = std::move(items.front());
    return true;
}

std::string buildBasicAuthorization(const std::string& user, const std::string& password)
{
    return Base64::encode(user + ":" + password);
}

}  // namespace

std::string WWW_Authenticate::buildWWWAuthenticate(Authenticate_Type type, const std::string& realm,
                                                   const std::string& extra)
{
    return buildWWWAuthenticate(type, realm, extra, false);
}

std::string WWW_Authenticate::buildWWWAuthenticate(Authenticate_Type type, const std::string& realm,
                                                   const std::string& /*extra*/, bool stale)
{
    if (type == Authenticate_Basic) {
        if (hasControlByte(realm)) return "";
        return "Basic realm=" + quoteAuthValue(realm);
    }
    // Digest ignores the realm argument and uses kServerRealm, the only realm checkAuthenticate
    // accepts.
    const std::string nonce = makeDigestNonce(kServerRealm);
    if (nonce.empty()) return "";
    std::string challenge =
        std::string("Digest realm=") + quoteAuthValue(kServerRealm) + ", nonce=" + quoteAuthValue(nonce);
    // Tells the client that only its nonce was too old, so it can answer again without asking the
    // user for the password.
    if (stale) challenge += ", stale=true";
    return challenge;
}

std::string WWW_Authenticate::buildDigestAuthorizationResponse(
    const std::string& method, const std::string& uri, const std::string& realm, const std::string& nonce,
    const std::string& qop, const std::string& nc, const std::string& cnonce, const std::string& user,
    const std::string& password, const std::string& algorithm, const std::string& entityDigest)
{
    // With a qop the result is MD5(ha1:nonce:nc:cnonce:qop:ha2), without one the older
    // MD5(ha1:nonce:ha2). The qop is hashed in the spelling given, so it must be the very text
    // that stands in the header.
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    // MD5-sess ties the user's hash to this nonce and cnonce.
    if (isSessAlgorithm(algorithm)) ha1 = md5Hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string a2 = method + ":" + uri;
    if (StringEx::iequals(qop, "auth-int")) a2 += ":" + entityDigest;
    const std::string ha2 = md5Hex(a2);
    if (qop.empty()) return md5Hex(ha1 + ":" + nonce + ":" + ha2);
    return md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string WWW_Authenticate::buildAuthorization(const std::string& protocol, const std::string& method,
                                                 const std::string& user, const std::string& password,
                                                 const std::string& uri, const std::string& challenge)
{
    std::vector<AuthChallenge> challenges;
    if (!parseAuthHeader(challenge, challenges)) return "";
    if (hasControlByte(user) || hasControlByte(uri)) return "";

    // Both point into challenges, which must not change while they are in use.
    const AuthChallenge* digest = nullptr;
    const AuthChallenge* basic = nullptr;
    std::string qop;
    for (const AuthChallenge& offered : challenges) {
        // The first Digest challenge we can compute wins, even if Basic stands before it. Once it
        // is found, the test on digest stops chooseQop from running again and overwriting its qop.
        if (digest == nullptr && offered.isScheme("Digest") && isKnownAlgorithm(offered.param("algorithm")) &&
            offered.param("realm") != nullptr && offered.param("nonce") != nullptr &&
            chooseQop(offered.param("qop"), qop)) {
            digest = &offered;
        }
        if (basic == nullptr && offered.isScheme("Basic")) basic = &offered;
    }
    if (digest == nullptr) {
        if (basic == nullptr) return "";
        const std::string credentials = buildBasicAuthorization(user, password);
        return credentials.size() <= kAuthValueMaxLength ? "Basic " + credentials : "";
    }

    const std::string algorithm = valueOr(digest->param("algorithm"));
    // Neither pointer can be null here: the loop accepts a Digest challenge only with both realm
    // and nonce.
    const std::string& realm = *digest->param("realm");
    const std::string& nonce = *digest->param("nonce");
    const std::string* opaque = digest->param("opaque");
    // For RTSP "auth" is dropped, so the answer uses the older hash without nc and cnonce;
    // "auth-int" stays.
    if (StringEx::iequals(protocol, "rtsp") && qop == "auth") qop.clear();
    std::string nc;
    std::string cnonce;
    if (!qop.empty()) {
        nc = kNonceCount;
        cnonce = getGenerateRandom(8);
        if (cnonce.empty()) return "";
    }
    // Without a body here, auth-int covers the empty body.
    const std::string entityDigest = qop == "auth-int" ? md5Hex("") : "";
    const std::string response = buildDigestAuthorizationResponse(method, uri, realm, nonce, qop, nc, cnonce, user,
                                                                  password, algorithm, entityDigest);

    std::string answer = "Digest username=" + quoteAuthValue(user);
    answer += ", realm=" + quoteAuthValue(realm);
    answer += ", nonce=" + quoteAuthValue(nonce);
    answer += ", uri=" + quoteAuthValue(uri);
    // MD5 is named even if the challenge gave no algorithm, which means the same.
    answer += ", algorithm=" + quoteAuthValue(algorithm.empty() ? "MD5" : algorithm);
    if (!qop.empty()) answer += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quoteAuthValue(cnonce);
    answer += ", response=" + quoteAuthValue(response);
    // The server's opaque value goes back unchanged, and only if it sent one.
    if (opaque != nullptr) answer += ", opaque=" + quoteAuthValue(*opaque);
    // Nothing a server (ours included) would refuse to read.
    if (user.size() > kAuthValueMaxLength || uri.size() > kAuthValueMaxLength ||
        answer.size() > kAuthHeaderMaxLength) {
        return "";
    }
    return answer;
}

std::string WWW_Authenticate::buildAuthorizationByRandom(const std::string& protocol, Authenticate_Type type,
                                                         const std::string& method, const std::string& user,
                                                         const std::string& password, const std::string& uri)
{
    if (type == Authenticate_Basic) return buildAuthorization(protocol, method, user, password, uri, "Basic ");
    // Makes up a challenge locally, so credentials can be built before any server challenge has
    // come in.
    const std::string challenge =
        "Digest realm=\"DEZO\",nonce=\"" + Guid::createGuid().getShortStringStream() + "\",qop=\"auth\",";
    return buildAuthorization(protocol, method, user, password, uri, challenge);
}

bool WWW_Authenticate::checkAuthenticate(const std::string& method, const std::string& user,
                                         const std::string& password, const std::string& authorization)
{
    bool stale = false;
    return checkAuthenticate(method, user, password, authorization, stale);
}

bool WWW_Authenticate::checkAuthenticate(const std::string& method, const std::string& user,
                                         const std::string& password, const std::string& authorization,
                                         bool& stale)
{
    stale = false;
    AuthChallenge credentials;
    if (!parseCredentials(authorization, credentials)) return false;
    if (credentials.isScheme("Basic")) {
        // Basic carries one token and no name=value items. The expected token is encoded and
        // compared, so nothing received needs decoding.
        return credentials.params.empty() && sameSecret(credentials.token68, buildBasicAuthorization(user, password));
    }
    if (!credentials.isScheme("Digest")) return false;

    const std::string* username = credentials.param("username");
    const std::string* realm = credentials.param("realm");
    const std::string* nonce = credentials.param("nonce");
    const std::string* uri = credentials.param("uri");
    const std::string* response = credentials.param("response");
    const std::string* algorithm = credentials.param("algorithm");
    if (username == nullptr || realm == nullptr || nonce == nullptr || uri == nullptr || response == nullptr) {
        return false;
    }
    // A missing algorithm passes as MD5. The realm must be the one we offer.
    if (*username != user || *realm != kServerRealm || !isKnownAlgorithm(algorithm)) return false;
    // We offer no qop: an answer carries none, or "auth" with its counters.
    const std::string qop = valueOr(credentials.param("qop"));
    const std::string nc = valueOr(credentials.param("nc"));
    const std::string cnonce = valueOr(credentials.param("cnonce"));
    // For example, qop "auth" without a cnonce is refused, and so is "auth-int".
    if (!qop.empty() && (!StringEx::iequals(qop, "auth") || nc.empty() || cnonce.empty())) return false;

    const DigestNonceState state = checkDigestNonce(*nonce, kServerRealm);
    // A nonce found forged ends the check before any response is computed.
    if (state == DigestNonceState::Forged) return false;
    const std::string expected = buildDigestAuthorizationResponse(method, *uri, *realm, *nonce, qop, nc, cnonce,
                                                                  user, password, valueOr(algorithm), "");
    if (!sameSecret(*response, expected)) return false;
    // Reached only after the response matched, so stale set to true means right credentials with
    // an old nonce. The caller can pass it on to buildWWWAuthenticate.
    if (state == DigestNonceState::Stale) {
        stale = true;
        return false;
    }
    return true;
}

// Reads the name the client claims without checking any password; only checkAuthenticate decides
// whether it is right.
std::string WWW_Authenticate::getAuthorizationUsreName(const std::string& authorization)
{
    AuthChallenge credentials;
    if (!parseCredentials(authorization, credentials)) return "";
    if (credentials.isScheme("Basic")) {
        const std::string decoded = Base64::decode(credentials.token68);
        // Cuts at the first colon, so a password may contain more of them; with no colon the whole
        // decoded text is returned.
        return decoded.substr(0, decoded.find(':'));
    }
    if (credentials.isScheme("Digest")) return valueOr(credentials.param("username"));
    return "";
}

}  // namespace Base
}  // namespace Public
