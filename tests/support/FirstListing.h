#pragma once
// A storage over a new index answers "Space info not available" until its
// first listing of the bucket has completed, on its timer's tick some 10 s
// after creation. Tests over the fake client run that listing at once.

#include "S3Storage.h"

namespace TestSupport {

// Two timer calls: the storage's own timer may not have made its first,
// skipped, call yet.
inline void runFirstListing(S3Storage* storage)
{
    storage->onPoolTimer(0);
    storage->onPoolTimer(0);
}

}  // namespace TestSupport
