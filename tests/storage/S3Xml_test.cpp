// ctest-link: taliverde_s3client
//
// The S3 answer reader refuses answers nested deeper than any S3 answer
// before RapidXML, which recurses once a level, can run out of stack.

#include "s3/S3Xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace

TEST(S3Xml, DeepOrMalformedAnswersAreResponseErrors)
{
    const std::string listing =
        "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>";
    const std::string deep = repeat("<a>", 64) + repeat("</a>", 64);
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {listing, true},
        {"<ListBucketResult>" + deep + "<Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>", false},
        {"<ListBucketResult>" + repeat("<a>", 200000), false},
        // A quote in a name must not hide the levels after it.
        {"<ListBucketResult\">" + repeat("<b>", 200000), false},
        {"<ListBucketResult x=\"<\">" + listing.substr(18), false},
        // The byte order mark the parser skips hides nothing from the check.
        {"\xEF\xBB\xBF" + listing, true},
        {"\xEF\xBB\xBF<ListBucketResult>" + repeat("<a>", 200000), false},
        {"\xEF\xBB\xBF<ListBucketResult>" + deep + listing.substr(18), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        S3ListPage page;
        S3Error error;
        EXPECT_EQ(s3ReadListObjectsV2(200, c.body, page, error), c.ok);
        if (c.ok) {
            ASSERT_EQ(page.objects.size(), 1u);
            EXPECT_EQ(page.objects[0].key, "k");
        } else {
            EXPECT_EQ(error.kind, S3ErrorKind::Response);
        }
        // An error answer of such a body falls back to the status.
        EXPECT_EQ(s3ErrorFromAnswer(503, c.body).name, "ServiceUnavailable");
    }
}
