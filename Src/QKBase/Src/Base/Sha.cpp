/*
 * Binds each class to its OpenSSL digest, EVP_sha1() for Sha1 and EVP_sha256() for Sha64, and
 * leaves the hashing and the report form to the shared helpers shaHashMem and shaHashFile.
 */
#include "Base/Sha1.h"
#include "Base/Sha64.h"

#include "DigestFile.h"

namespace Public {
namespace Base {

std::string Sha1::hashMem(const char* data, size_t len, SHA_REPORT_TYPE type)
{
    return shaHashMem(EVP_sha1(), data, len, type);
}

std::string Sha1::hashMem(const SharedBuffer& buf, SHA_REPORT_TYPE type)
{
    return shaHashMem(EVP_sha1(), buf.buf(), buf.size(), type);
}

std::string Sha1::hashFile(const std::string& path, SHA_REPORT_TYPE type)
{
    return shaHashFile(EVP_sha1(), path, type);
}

// The digest is SHA-256: 32 raw bytes, or 64 hexadecimal digits.
std::string Sha64::hashMem(const char* data, size_t len, SHA_REPORT_TYPE type)
{
    return shaHashMem(EVP_sha256(), data, len, type);
}

std::string Sha64::hashMem(const SharedBuffer& buf, SHA_REPORT_TYPE type)
{
    return shaHashMem(EVP_sha256(), buf.buf(), buf.size(), type);
}

std::string Sha64::hashFile(const std::string& path, SHA_REPORT_TYPE type)
{
    return shaHashFile(EVP_sha256(), path, type);
}

}  // namespace Base
}  // namespace Public
