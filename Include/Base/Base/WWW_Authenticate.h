#ifndef __QKBASE_WWW_AUTHENTICATE_H__
#define __QKBASE_WWW_AUTHENTICATE_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

enum Authenticate_Type {
    Authenticate_None = 0,
    Authenticate_Basic = 1,
    Authenticate_Digest = 2,
};

// HTTP Basic and Digest (MD5, MD5-sess) authentication as text operations,
// for client and server. Builders answer "" and checks false for text they
// cannot handle safely: malformed or oversized headers, control bytes (CR,
// LF, NUL...) in a value that would land in a header, algorithms other than
// MD5.
class BASE_API WWW_Authenticate {
public:
    // Challenge for a "WWW-Authenticate" field. Basic names the given realm;
    // every other type is a Digest challenge with the fixed realm
    // "Taliverde Public RTSP" and a fresh nonce, which the check accepts for
    // 300 seconds. With stale the challenge says stale=true, for a client
    // whose right answer came with an expired nonce. extra is not read.
    static std::string buildWWWAuthenticate(Authenticate_Type type, const std::string& realm,
                                            const std::string& extra);
    static std::string buildWWWAuthenticate(Authenticate_Type type, const std::string& realm,
                                            const std::string& extra, bool stale);

    // "Authorization" value answering a received "WWW-Authenticate" value
    // (one or more challenges). A Digest challenge with MD5 or MD5-sess is
    // preferred over Basic; "" when none can be answered.
    static std::string buildAuthorization(const std::string& protocol, const std::string& method,
                                          const std::string& user, const std::string& password,
                                          const std::string& uri, const std::string& challenge);

    // Pre-emptive "Authorization" value, before any challenge. A Digest one
    // answers a made-up challenge and so never passes checkAuthenticate:
    // the server's real challenge must be answered.
    static std::string buildAuthorizationByRandom(const std::string& protocol, Authenticate_Type type,
                                                  const std::string& method, const std::string& user,
                                                  const std::string& password, const std::string& uri);

    // The Digest response value (RFC 2617, MD5), 32 lower-case hex digits.
    // entityDigest is the MD5 hex of the body, read only for qop auth-int.
    static std::string buildDigestAuthorizationResponse(
        const std::string& method, const std::string& uri, const std::string& realm,
        const std::string& nonce, const std::string& qop, const std::string& nc,
        const std::string& cnonce, const std::string& user, const std::string& password,
        const std::string& algorithm, const std::string& entityDigest);

    // Server-side check of an "Authorization" value. Digest wants our realm,
    // a nonce of ours under 300 seconds old and the user's name. stale is set
    // when the answer was right but its nonce too old: challenge again with
    // stale=true.
    static bool checkAuthenticate(const std::string& method, const std::string& user,
                                  const std::string& password, const std::string& authorization);
    static bool checkAuthenticate(const std::string& method, const std::string& user,
                                  const std::string& password, const std::string& authorization,
                                  bool& stale);

    // The user name an "Authorization" value carries; "" when none.
    static std::string getAuthorizationUsreName(const std::string& authorization);
};

}  // namespace Base
}  // namespace Public

#endif
