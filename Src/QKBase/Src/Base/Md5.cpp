#include "Base/Md5.h"

#include "DigestFile.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace Public {
namespace Base {
namespace {

const size_t kDigestSize = 16;

SharedBuffer toHex(const unsigned char* digest)
{
    static const char kDigits[] = "0123456789abcdef";
    char text[2 * kDigestSize];
    for (size_t i = 0; i < kDigestSize; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return SharedBuffer(text, sizeof(text));
}

}  // namespace

struct Md5::Md5Internal {
    // Null when OpenSSL could not allocate it; every result is then empty.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[kDigestSize] = {0};
    bool finalised = false;
    // True while ctx holds a message in progress: false once finalised
    // and after an engine failure, until the next init.
    bool usable = false;

    ~Md5Internal()
    {
        EVP_MD_CTX_free(ctx);
        OPENSSL_cleanse(digest, sizeof(digest));
    }

    void reset()
    {
        usable = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
        OPENSSL_cleanse(digest, sizeof(digest));
        finalised = false;
    }

    // Finishes the message once; later calls reuse the stored digest.
    bool finish()
    {
        if (finalised) return true;
        if (!usable) return false;
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx, digest, &length) != 1 || length != kDigestSize) {
            usable = false;
            return false;
        }
        // Wipe the finished state; the digest stays. The next update
        // starts over through reset().
        EVP_MD_CTX_reset(ctx);
        usable = false;
        finalised = true;
        return true;
    }
};

Md5::Md5() : internal(new Md5Internal)
{
    internal->reset();
}

Md5::~Md5()
{
    delete internal;
}

void Md5::init()
{
    internal->reset();
}

void Md5::update(const char* data, size_t len)
{
    if (data == nullptr || len == 0) return;
    // Bytes after a finished message start a new one.
    if (internal->finalised) internal->reset();
    if (internal->usable && EVP_DigestUpdate(internal->ctx, data, len) != 1) internal->usable = false;
}

void Md5::update(const SharedBuffer& buf)
{
    update(buf.buf(), buf.size());
}

void Md5::updateFile(const std::string& path)
{
    // Read into a copy, so a file that fails part-way leaves this message
    // as it was.
    EVP_MD_CTX* scratch = EVP_MD_CTX_new();
    if (scratch == nullptr) return;
    // After a finished message the file starts a new one.
    bool ready = internal->usable ? EVP_MD_CTX_copy_ex(scratch, internal->ctx) == 1
                                  : EVP_DigestInit_ex(scratch, EVP_md5(), nullptr) == 1;
    uint64_t bytes = 0;
    if (ready && digestFile(path, scratch, bytes) && bytes > 0) {
        if (internal->finalised) internal->reset();
        if (internal->usable) std::swap(internal->ctx, scratch);
    }
    EVP_MD_CTX_free(scratch);
}

SharedBuffer Md5::final()
{
    if (!internal->finish()) return SharedBuffer();
    return SharedBuffer(internal->digest, kDigestSize);
}

SharedBuffer Md5::hex()
{
    if (!internal->finish()) return SharedBuffer();
    return toHex(internal->digest);
}

SharedBuffer Md5::md5Hex(const SharedBuffer& buf)
{
    Md5 md5;
    md5.update(buf);
    return md5.hex();
}

SharedBuffer Md5::md5HexFile(const std::string& path)
{
    Md5 md5;
    uint64_t bytes = 0;
    // A read error gives nothing rather than the digest of a prefix.
    if (!md5.internal->usable || !digestFile(path, md5.internal->ctx, bytes)) return SharedBuffer();
    return md5.hex();
}

}  // namespace Base
}  // namespace Public
