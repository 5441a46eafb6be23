#ifndef __QKBASE_SRC_DIGESTFILE_H__
#define __QKBASE_SRC_DIGESTFILE_H__

#include "Base/Defs.h"
#include "Base/ReportHash.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

// Feeds the file at path into ctx in 64 KiB blocks, so memory stays
// bounded and files that report size 0 (/proc) are read too. False when
// the file cannot be opened or a read fails part-way: ctx then holds a
// prefix and must not be finished. bytes gets the number of bytes fed.
BASE_HIDDEN bool digestFile(const std::string& path, EVP_MD_CTX* ctx, uint64_t& bytes);

// The report form of the md digest of a byte range or of a file; "" for
// null data, no bytes, a file that cannot be read whole, an unknown form
// or a failure of the digest engine.
BASE_HIDDEN std::string shaHashMem(const EVP_MD* md, const char* data, size_t len, SHA_REPORT_TYPE type);
BASE_HIDDEN std::string shaHashFile(const EVP_MD* md, const std::string& path, SHA_REPORT_TYPE type);

}  // namespace Base
}  // namespace Public

#endif
