// The storage plug-in's S3 answer reader: every reader takes any body
// without harm and fails with a Response or Http error; a listing it reads
// is written as an S3 listing again and reads back as the same page.
// fuzz-link: taliverde_s3client
#include "s3/S3Text.h"
#include "s3/S3Xml.h"

#include "FuzzCheck.h"

#include <cstring>

namespace {

// Only the text is escaped; name goes into both tags as it stands, so it has to be a valid element
// name.
std::string element(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + s3XmlEscape(text) + "</" + name + ">";
}

// Serves as writer and as comparison: two pages count as the same when this text is the same. A
// page field that is not written here is therefore not compared, and one added to S3ListPage needs
// a line here to be covered.
std::string listingOf(const S3ListPage& page)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
    xml += element("IsTruncated", page.truncated ? "true" : "false");
    xml += element("NextContinuationToken", page.nextToken);
    for (const ObjectInfo& object : page.objects) {
        xml += "<Contents>" + element("Key", object.key) + element("Size", std::to_string(object.size)) + "</Contents>";
    }
    for (const std::string& prefix : page.commonPrefixes) xml += "<CommonPrefixes>" + element("Prefix", prefix) + "</CommonPrefixes>";
    return xml + "</ListBucketResult>";
}

// XML 1.0 cannot express a NUL, not even as a character reference, so a page holding one has no
// written form to read back and is kept out of the round trip.
bool holdsNul(const S3ListPage& page)
{
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (nul(page.nextToken)) return true;
    for (const ObjectInfo& object : page.objects) {
        if (nul(object.key)) return true;
    }
    for (const std::string& prefix : page.commonPrefixes) {
        if (nul(prefix)) return true;
    }
    return false;
}

// The error is looked at only after a failure; what a successful read leaves in it is not checked.
void checkFailure(bool ok, const S3Error& error)
{
    if (ok) return;
    FUZZ_CHECK(error.kind == S3ErrorKind::Response || error.kind == S3ErrorKind::Http, "failure of another kind");
    FUZZ_CHECK(!error.name.empty(), "failure without a name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body = fuzzText(data, size);

    S3ListPage page;
    S3Error error;
    const bool listed = s3ReadListObjectsV2(200, body, page, error);
    checkFailure(listed, error);
    if (listed && !holdsNul(page)) {
        const std::string written = listingOf(page);
        S3ListPage again;
        S3Error againError;
        FUZZ_CHECK(s3ReadListObjectsV2(200, written, again, againError), "written listing does not read:\n" + written);
        // Compares the two pages through their written text, so order and number of objects and
        // prefixes count too.
        FUZZ_CHECK(listingOf(again) == written, "written listing reads back as another page:\n" + written);
    }

    std::vector<std::string> names;
    // Each reader starts with a fresh error. Otherwise a kind and name left by an earlier failure
    // could hide a later reader that fails without setting them.
    error = S3Error();
    checkFailure(s3ReadListBuckets(200, body, names, error), error);
    std::string uploadId;
    error = S3Error();
    const bool initiated = s3ReadInitiateMultipartUpload(200, body, uploadId, error);
    checkFailure(initiated, error);
    FUZZ_CHECK(!initiated || !uploadId.empty(), "an empty upload id accepted");
    error = S3Error();
    checkFailure(s3ReadCompleteMultipartUpload(200, body, error), error);
    std::vector<S3DeleteFailure> failures;
    error = S3Error();
    checkFailure(s3ReadDeleteResult(200, body, failures, error), error);

    // Unlike the readers above, this has no success case: any body, even an empty one, must give
    // an error that keeps status 404 and has both a name and a message.
    const S3Error answer = s3ErrorFromAnswer(404, body);
    FUZZ_CHECK(answer.kind == S3ErrorKind::Http && answer.httpStatus == 404, "error answer of another kind");
    FUZZ_CHECK(!answer.name.empty() && !answer.message.empty(), "error answer without name or message");
    return 0;
}
