#ifndef __QKBASE_AES_H__
#define __QKBASE_AES_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

#include <cstddef>
#include <string>

namespace Public {
namespace Base {

// AES encryption and decryption of whole messages in one call.
//
// The key is the first 16, 24 or 32 bytes of the key string and the IV the
// first 16 bytes of the IV string (ECB takes none; CTR starts its counter
// there). Every failure gives an empty buffer and never partial output: a
// key or IV string shorter than needed, an unknown mode, an ECB or CBC
// input that is not whole blocks with padding off, bad padding when
// decrypting, or an input of 2 GiB or more.
//
// None of these modes authenticates the data, and ECB shows equal blocks
// as equal: use them where that is understood.
//
// An object holds only its settings and each call builds its own cipher
// context, so calls may run on several threads at once.
class BASE_API AES {
public:
    // The settings are ints underneath: values outside the lists are
    // valid arguments with the meanings given.
    enum AesBit : int {
        AesBit_128 = 0,
        AesBit_192 = 1,
        AesBit_256 = 2,  // also any other value
    };
    enum AesMode : int {
        AesMode_ECB = 0,
        AesMode_CBC = 1,
        AesMode_CFB = 2,  // 128-bit feedback
        AesMode_OFB = 3,
        AesMode_CTR = 4,
    };
    // Block padding (PKCS#7) applies to ECB and CBC only; values 1 to 3
    // turn it on, any other value leaves it off.
    enum AesPadding : int {
        AesPadding_None = 0,
        AesPadding_PKCS7 = 1,
        AesPadding_PKCS5 = 2,
        AesPadding_Block = 3,
    };

    AES(AesBit bit, AesMode mode, AesPadding padding);
    ~AES();

    SharedBuffer encode(const char* data, size_t len, const std::string& key, const std::string& iv) const;
    SharedBuffer encode(const SharedBuffer& buf, const std::string& key, const std::string& iv) const;
    SharedBuffer decode(const char* data, size_t len, const std::string& key, const std::string& iv) const;
    SharedBuffer decode(const SharedBuffer& buf, const std::string& key, const std::string& iv) const;

    // One-call forms; note the padding comes last.
    static SharedBuffer Crypt(AesBit bit, AesMode mode, const char* data, size_t len, const std::string& key,
                              const std::string& iv, AesPadding padding);
    static SharedBuffer Crypt(AesBit bit, AesMode mode, const SharedBuffer& buf, const std::string& key,
                              const std::string& iv, AesPadding padding);
    static SharedBuffer Decrypt(AesBit bit, AesMode mode, const char* data, size_t len, const std::string& key,
                                const std::string& iv, AesPadding padding);
    static SharedBuffer Decrypt(AesBit bit, AesMode mode, const SharedBuffer& buf, const std::string& key,
                                const std::string& iv, AesPadding padding);

private:
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    struct AESInternal;
    AESInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
