#include "DigestFile.h"

#include "FileStream.h"
#include "Base/File.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace Public {
namespace Base {
namespace {

const size_t kBlockSize = 64 * 1024;

struct FileCloser {
    void operator()(FILE* f) const { ::fclose(f); }
};

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Formats the digest held in the context's result; the digest bytes are
// wiped before returning.
std::string report(EVP_MD_CTX* ctx, SHA_REPORT_TYPE type)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return std::string();

    // 128 bytes hold every form of a digest up to 32 bytes with its NUL.
    char text[3 * EVP_MAX_MD_SIZE + 1] = {0};
    int written = ReportHash(digest, static_cast<int>(length), text, type);
    OPENSSL_cleanse(digest, sizeof(digest));
    std::string result(text, static_cast<size_t>(written > 0 ? written : 0));
    OPENSSL_cleanse(text, sizeof(text));
    return result;
}

}  // namespace

bool digestFile(const std::string& path, EVP_MD_CTX* ctx, uint64_t& bytes)
{
    bytes = 0;
    std::unique_ptr<FILE, FileCloser> file(openFileStream(path, File::OpenFlag_Read));
    if (!file) return false;

    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        size_t got = ::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) {
            if (EVP_DigestUpdate(ctx, block.data(), got) != 1) return false;
            bytes += got;
        }
        if (got < block.size()) break;
    }
    // A short read is the end only when the stream says so; an error
    // (EISDIR, EIO) would otherwise pass a prefix off as the whole file.
    bool ok = ::ferror(file.get()) == 0;
    OPENSSL_cleanse(block.data(), block.size());
    return ok;
}

std::string shaHashMem(const EVP_MD* md, const char* data, size_t len, SHA_REPORT_TYPE type)
{
    if (data == nullptr || len == 0) return std::string();
    DigestContext c;
    if (c.ctx == nullptr || EVP_DigestInit_ex(c.ctx, md, nullptr) != 1 || EVP_DigestUpdate(c.ctx, data, len) != 1)
        return std::string();
    return report(c.ctx, type);
}

std::string shaHashFile(const EVP_MD* md, const std::string& path, SHA_REPORT_TYPE type)
{
    DigestContext c;
    if (c.ctx == nullptr || EVP_DigestInit_ex(c.ctx, md, nullptr) != 1) return std::string();
    uint64_t bytes = 0;
    if (!digestFile(path, c.ctx, bytes) || bytes == 0) return std::string();
    return report(c.ctx, type);
}

}  // namespace Base
}  // namespace Public
