// The configuration plug-in's settings reader (the SDK's JSON parser): a
// settings text it reads as an object keeps every member when the quota is
// set and the text written again, and the storage plug-in's reader then
// finds that quota.
// fuzz-link: taliverde_config_sdk;taliverde_storage_core
#include "PluginPaths.h"
#include "nx/kit/json.h"

#include "Base/JsonValue.h"
#include "FuzzCheck.h"

using nx::kit::detail::json11::Json;
using Public::Base::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzzText(data, size);
    std::string error;
    const Json parsed = Json::parse(text, error);
    if (!error.empty()) return 0;

    const std::string written = parsed.dump();
    std::string againError;
    const Json again = Json::parse(written, againError);
    FUZZ_CHECK(againError.empty(), "written JSON does not read back: " + againError + "\n" + written);
    // Stable from the first text written on: a negative zero is written
    // "-0" and reads back as 0, a number beyond double range as null.
    const std::string writtenAgain = again.dump();
    FUZZ_CHECK(Json::parse(writtenAgain, againError).dump() == writtenAgain,
               "written JSON is not stable:\n" + writtenAgain);
    if (!parsed.is_object()) return 0;

    // What the plug-in writes when the quota is set.
    Json::object members = parsed.object_items();
    members["totalSize"] = Json("123");
    const std::string settings = Json(members).dump() + "\n";

    const Json reread = Json::parse(settings, againError);
    FUZZ_CHECK(againError.empty() && reread.is_object(), "settings written do not read back");
    Json::object expected = members;
    FUZZ_CHECK(reread.object_items().size() == expected.size(), "members lost");

    JsonValue root;
    FUZZ_CHECK(!root.read(settings.data(), settings.size()),
               "the storage plug-in cannot read the settings written:\n" + settings);
    FUZZ_CHECK(BucketTotalSizeGiB(root, "") == 123, "the storage plug-in reads another quota:\n" + settings);
    return 0;
}
