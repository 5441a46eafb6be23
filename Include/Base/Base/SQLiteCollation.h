#ifndef __QKBASE_SQLITECOLLATION_H__
#define __QKBASE_SQLITECOLLATION_H__

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {

// A collating sequence an application adds to a connection
// (SQLiteConnection::createCollation). It gets the texts' bytes as stored.
// An exception counts as "equal".
class BASE_API SQLiteCollation {
public:
    virtual ~SQLiteCollation() {}

    // Negative, 0 or positive as the first text sorts before, with or after
    // the second.
    virtual int compare(uint32_t length1, const void* bytes1, uint32_t length2, const void* bytes2) = 0;
};

}  // namespace Base
}  // namespace Public

#endif
