// The storage plug-in's settings reader: any settings text yields the
// documented ranges (sync days 1 to INT32_MAX, hour below 24, minute below
// 60, a non-zero quota), and a bucket without its own member reads the
// top-level values.
// fuzz-link: taliverde_storage_core
#include "PluginPaths.h"

#include "Base/JsonValue.h"
#include "FuzzCheck.h"

#include <climits>

using Public::Base::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    JsonValue root;
    if (root.read(reinterpret_cast<const char*>(data), size)) return 0;

    for (const std::string bucket : {std::string(), std::string("bucket"), std::string("no such bucket")}) {
        int days = 0, hour = 0, minute = 0;
        BucketSyncTimeSet(root, bucket, days, hour, minute);
        FUZZ_CHECK(days >= 1 && days <= INT_MAX, "interval days out of range");
        FUZZ_CHECK(hour >= 0 && hour < 24, "hour out of range");
        FUZZ_CHECK(minute >= 0 && minute < 60, "minute out of range");
        FUZZ_CHECK(BucketTotalSizeGiB(root, bucket) != 0, "zero quota");
    }
    FUZZ_CHECK(BucketTotalSizeGiB(root, "no such bucket") == BucketTotalSizeGiB(root, ""),
               "a missing bucket does not fall back to the top level");

    uint64_t cacheSize = 7;
    int logLevel = -1;
    ApplyFactorySettings(root, cacheSize, logLevel);
    FUZZ_CHECK(cacheSize == 7 || cacheSize >= (uint64_t(1) << 30), "cache size below one GiB");
    FUZZ_CHECK(logLevel == -1 || logLevel > 0, "log level not positive");
    return 0;
}
