// XML: a document that parses is written so that it parses again into the
// same tree (names, attributes in order, text as read) and the same version,
// written the same way; no attribute value holds a raw "<", and elements
// nest no deeper than the limit.
#include "Base/XML.h"
#include "FuzzCheck.h"

using namespace Public::Base;

namespace {

// The depth of the deepest element below root, and that no attribute value
// holds a "<".
int checkTree(const XML::Child& element, int depth)
{
    int deepest = depth;
    for (XML::AttributeIterator it = element.firstAttribute(); it; it++) {
        FUZZ_CHECK(it->value().toString().find('<') == std::string::npos, "attribute value with a raw <");
    }
    for (XML::ChildIterator it = element.firstChild(); it; it++) {
        const int d = checkTree(*it, depth + 1);
        if (d > deepest) deepest = d;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the encoding names and attributes are read in.
    const CharsetEncoding enc = size > 0 && (data[0] & 1) != 0 ? CharsetEncoding_GBK : CharsetEncoding_UTF8;
    XML xml;
    if (!xml.parseBuffer(SharedBuffer(fuzzText(data, size)), enc)) {
        FUZZ_CHECK(xml.isEmpty(), "a document refused keeps elements");
        return 0;
    }
    FUZZ_CHECK(checkTree(xml.body(), 0) <= 1000, "nested deeper than the limit");

    const std::string written = xml.toString();
    XML again;
    FUZZ_CHECK(again.parseBuffer(written), "written document does not parse:\n" + written);
    FUZZ_CHECK(again.body() == xml.body(), "written document parses into another tree:\n" + written);
    FUZZ_CHECK(again.toString() == written, "written document is written otherwise:\n" + written);
    return 0;
}
