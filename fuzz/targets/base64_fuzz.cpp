// Base64: any bytes encode and decode back; a text the strict decoder takes
// decodes to bytes whose encoding decodes to the same bytes.
#include "Base/Base64.h"
#include "FuzzCheck.h"

using Public::Base::Base64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzText(data, size);
    const std::string encoded = Base64::encode(input);
    FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4, "encoded length");
    FUZZ_CHECK(Base64::decode(encoded) == input, "encode then decode");

    const std::string decoded = Base64::decode(input);
    FUZZ_CHECK(decoded.size() <= input.size() / 4 * 3, "decoded length");
    if (!decoded.empty()) FUZZ_CHECK(Base64::decode(Base64::encode(decoded)) == decoded, "decode round trip");
    return 0;
}
