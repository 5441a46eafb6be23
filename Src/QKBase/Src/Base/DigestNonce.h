#ifndef __QKBASE_SRC_DIGESTNONCE_H__
#define __QKBASE_SRC_DIGESTNONCE_H__

// Private: the server's Digest nonces. A nonce is 32 lower-case hex digits:
// the issue time in seconds (8) and a truncated HMAC-SHA256 of that time and
// the realm under a key drawn once per process (24). Nothing is remembered,
// so any process restart invalidates earlier nonces.

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

enum class DigestNonceState { Forged, Fresh, Stale };

// Nonces live this long.
const uint64_t kDigestNonceLifeSeconds = 300;

// A nonce for realm issued now; "" when no random key could be drawn.
BASE_HIDDEN std::string makeDigestNonce(const std::string& realm);

// Forged unless the nonce is one of ours for realm (compared in constant
// time) and not from the future; Stale once kDigestNonceLifeSeconds passed.
BASE_HIDDEN DigestNonceState checkDigestNonce(const std::string& nonce, const std::string& realm);

// n random lower-case hex digits (n rounded up to even) from the system's
// secure generator; "" when it fails.
BASE_HIDDEN std::string getGenerateRandom(int n);

}  // namespace Base
}  // namespace Public

#endif
