/*
 * Encrypts and decrypts whole messages with AES through OpenSSL's EVP interface. An AES object
 * holds only its key size, mode and padding; key and IV come with each call. The encode and decode
 * overloads, and the static one-shot forms built on them, all end in AESInternal::run, which picks
 * the cipher, checks the lengths and makes a fresh context. No cipher state therefore passes from
 * one message to the next, and an empty buffer is how a failure is reported.
 */
#include "Base/AES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace Public {
namespace Base {
namespace {

// The mode's numeric value is the column index, so the enumerators and the table columns must keep
// the same order. A mode outside 0 to 4 gives null, which run turns into an empty result.
const EVP_CIPHER* chooseCipher(AES::AesBit bit, AES::AesMode mode)
{
    typedef const EVP_CIPHER* (*CipherGetter)();
    // Rows: 128, 192, 256 bits; columns: ECB, CBC, CFB-128, OFB, CTR.
    static const CipherGetter kCiphers[3][5] = {
        {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_ctr},
        {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_ctr},
        {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_ctr},
    };
    // A size that is neither 128 nor 192 falls to the 256-bit row.
    const int row = bit == AES::AesBit_128 ? 0 : bit == AES::AesBit_192 ? 1 : 2;
    if (static_cast<int>(mode) < 0 || static_cast<int>(mode) > 4) return nullptr;
    return kCiphers[row][static_cast<int>(mode)]();
}

// Frees the context on each of run's return paths. It must not be copied, or the same context
// would be freed twice.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

struct AES::AESInternal {
    AesBit bit;
    AesMode mode;
    AesPadding padding;

    // One whole message through the cipher. Any failure gives an empty
    // buffer: output of a failed call (a dropped partial block, plaintext
    // whose padding did not check) must not pass for the result.
    SharedBuffer run(bool encrypt, const char* data, size_t len, const std::string& key, const std::string& iv) const
    {
        // An empty message is not encrypted at all, even where padding would have produced one
        // full block.
        if (data == nullptr || len == 0) return SharedBuffer();
        // The cipher calls count in int; leave room for the padding block.
        if (len > static_cast<size_t>(INT_MAX) - 256) return SharedBuffer();

        const EVP_CIPHER* cipher = chooseCipher(bit, mode);
        if (cipher == nullptr) return SharedBuffer();
        // Short strings would be read past their end.
        if (key.size() < static_cast<size_t>(EVP_CIPHER_key_length(cipher))) return SharedBuffer();
        // ECB has an IV length of 0, so it accepts whatever iv is passed. Bytes beyond the needed
        // length are ignored, for the key too.
        if (iv.size() < static_cast<size_t>(EVP_CIPHER_iv_length(cipher))) return SharedBuffer();

        CipherContext c;
        if (c.ctx == nullptr) return SharedBuffer();
        const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
        const unsigned char* v = EVP_CIPHER_iv_length(cipher) > 0 ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr;
        if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return SharedBuffer();
        // A range test, so it depends on the order of the padding enumerators. With padding off,
        // ECB and CBC need a multiple of 16 bytes: 20 bytes fail in the final call.
        const bool pad = padding >= AesPadding_PKCS7 && padding <= AesPadding_Block;
        EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);

        const char* tag = encrypt ? "encode" : "decode";
        // 16 for ECB and CBC, 1 for the stream modes, whose output is as long as their input.
        const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_block_size(c.ctx));
        const size_t room = len + block + (encrypt ? 100 : 0);
        SharedBuffer out;
        unsigned char* o = reinterpret_cast<unsigned char*>(out.__reserve(static_cast<unsigned long>(room), tag, __LINE__));
        if (o == nullptr) return SharedBuffer();

        int updated = 0;
        int finished = 0;
        bool ok = EVP_CipherUpdate(c.ctx, o, &updated, reinterpret_cast<const unsigned char*>(data), static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(c.ctx, o + updated, &finished) == 1;
        if (!ok) {
            // Do not leave decrypted bytes of a rejected message behind.
            OPENSSL_cleanse(o, room);
            return SharedBuffer();
        }
        // Cuts the reserved room to what was written. With CBC and padding, encrypting 20 bytes
        // reserves 136, then yields 16 from the update and 16 from the final call, so 32 remain.
        out.__resize(static_cast<unsigned long>(updated + finished), tag, __LINE__);
        return out;
    }
};

// The braces fill the fields in declaration order, so reordering AESInternal's members means
// changing this too.
AES::AES(AesBit bit, AesMode mode, AesPadding padding) : internal(new AESInternal{bit, mode, padding}) {}

AES::~AES()
{
    delete internal;
}

SharedBuffer AES::encode(const char* data, size_t len, const std::string& key, const std::string& iv) const
{
    return internal->run(true, data, len, key, iv);
}

SharedBuffer AES::encode(const SharedBuffer& buf, const std::string& key, const std::string& iv) const
{
    return internal->run(true, buf.buf(), buf.size(), key, iv);
}

SharedBuffer AES::decode(const char* data, size_t len, const std::string& key, const std::string& iv) const
{
    return internal->run(false, data, len, key, iv);
}

SharedBuffer AES::decode(const SharedBuffer& buf, const std::string& key, const std::string& iv) const
{
    return internal->run(false, buf.buf(), buf.size(), key, iv);
}

SharedBuffer AES::Crypt(AesBit bit, AesMode mode, const char* data, size_t len, const std::string& key,
                        const std::string& iv, AesPadding padding)
{
    return AES(bit, mode, padding).encode(data, len, key, iv);
}

SharedBuffer AES::Crypt(AesBit bit, AesMode mode, const SharedBuffer& buf, const std::string& key,
                        const std::string& iv, AesPadding padding)
{
    return AES(bit, mode, padding).encode(buf, key, iv);
}

SharedBuffer AES::Decrypt(AesBit bit, AesMode mode, const char* data, size_t len, const std::string& key,
                          const std::string& iv, AesPadding padding)
{
    return AES(bit, mode, padding).decode(data, len, key, iv);
}

SharedBuffer AES::Decrypt(AesBit bit, AesMode mode, const SharedBuffer& buf, const std::string& key,
                          const std::string& iv, AesPadding padding)
{
    return AES(bit, mode, padding).decode(buf, key, iv);
}

}  // namespace Base
}  // namespace Public
