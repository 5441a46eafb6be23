#ifndef __QKBASE_SHA64_H__
#define __QKBASE_SHA64_H__

#include "Base/Defs.h"
#include "Base/ReportHash.h"
#include "Base/SharedBuffer.h"

#include <cstddef>
#include <string>

namespace Public {
namespace Base {

// One-shot SHA-256 digests (32 bytes; the name notwithstanding) in a
// report form (see ReportHash).
// Null data, a zero length, a missing, empty or unreadable file and an
// unknown form all give "": the digest of the empty message is never
// returned.
class BASE_API Sha64 {
public:
    static std::string hashMem(const char* data, size_t len, SHA_REPORT_TYPE type);
    static std::string hashMem(const SharedBuffer& buf, SHA_REPORT_TYPE type);
    static std::string hashFile(const std::string& path, SHA_REPORT_TYPE type);
};

}  // namespace Base
}  // namespace Public

#endif
