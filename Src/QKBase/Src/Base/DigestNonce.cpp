/*
 * Issues nonces and checks them without storing any. Both directions go through nonceFor: a check
 * reads the stamp out of the nonce, rebuilds the nonce for that stamp and realm, and compares the
 * two before looking at the age. They share one clock and one key.
 */
#include "DigestNonce.h"

#include "Base/StringEx.h"
#include "Base/WWW_AuthenticateSeam.h"
#include "ReplaceableClock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

namespace Public {
namespace Base {
namespace {

const size_t kStampDigits = 8;
const size_t kMacBytes = 12;
// 8 digits of time plus two for each of the 12 MAC bytes make 32.
const size_t kNonceDigits = kStampDigits + 2 * kMacBytes;

ReplaceableClock gNonceClock;

struct NonceKey {
    unsigned char bytes[32];
    bool ready;

    // A failed draw is only recorded here; nonceFor then returns an empty string instead of using
    // unset bytes.
    NonceKey() { ready = RAND_bytes(bytes, sizeof(bytes)) == 1; }
    ~NonceKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

const NonceKey& nonceKey()
{
    // Drawn on first use; the language guarantees one initialisation even when threads race.
    static const NonceKey key;
    return key;
}

uint32_t nowSeconds()
{
    return static_cast<uint32_t>(gNonceClock.now() / 1000);
}

// The nonce for a stamp; "" without a key.
std::string nonceFor(uint32_t stamp, const std::string& realm)
{
    const NonceKey& key = nonceKey();
    if (!key.ready) return "";
    char stampText[kStampDigits + 1];
    std::snprintf(stampText, sizeof(stampText), "%08x", stamp);
    // The stamp has a fixed width, so its digits cannot run into the realm and two different pairs
    // cannot give the same message.
    std::string message(stampText, kStampDigits);
    message += ':';
    message += realm;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), key.bytes, static_cast<int>(sizeof(key.bytes)),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &macLength) == nullptr ||
        macLength < kMacBytes) {
        return "";
    }
    return std::string(stampText, kStampDigits) +
           StringEx::BinToHex(std::string(reinterpret_cast<const char*>(mac), kMacBytes), false);
}

bool isLowerHex(const std::string& text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string makeDigestNonce(const std::string& realm)
{
    return nonceFor(nowSeconds(), realm);
}

DigestNonceState checkDigestNonce(const std::string& nonce, const std::string& realm)
{
    // The digit test must come before stoul, which throws on text without a number and accepts
    // signs and spaces. Eight hex digits always fit 32 bits.
    if (nonce.size() != kNonceDigits || !isLowerHex(nonce)) return DigestNonceState::Forged;
    const uint32_t stamp = static_cast<uint32_t>(std::stoul(nonce.substr(0, kStampDigits), nullptr, 16));
    const std::string expected = nonceFor(stamp, realm);
    // The sizes are compared first because expected is empty when there is no key, and
    // CRYPTO_memcmp reads the full length from both sides.
    if (expected.size() != nonce.size() || CRYPTO_memcmp(expected.data(), nonce.data(), nonce.size()) != 0) {
        return DigestNonceState::Forged;
    }
    const uint32_t now = nowSeconds();
    // Must precede the subtraction, which is unsigned and would wrap to a huge age.
    if (stamp > now) return DigestNonceState::Forged;
    // An age of 299 seconds is still Fresh; 300 is Stale.
    return now - stamp < kDigestNonceLifeSeconds ? DigestNonceState::Fresh : DigestNonceState::Stale;
}

std::string getGenerateRandom(int n)
{
    if (n <= 0) return "";
    // Two digits per byte, rounded up: n = 5 takes 3 bytes and gives 6 digits. Widening before the
    // addition keeps the largest int from overflowing.
    std::vector<unsigned char> bytes((static_cast<size_t>(n) + 1) / 2);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "";
    return StringEx::BinToHex(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
}

namespace WWW_AuthenticateSeam {

void setClock(Clock clock)
{
    // Issue and check read this same clock, so moving it forward ages nonces already issued.
    gNonceClock.set(clock);
}

}  // namespace WWW_AuthenticateSeam

}  // namespace Base
}  // namespace Public
