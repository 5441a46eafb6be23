// Base32: any bytes encode and decode back; the lenient decoder takes any
// text and never writes more than five bytes per eight characters.
#include "Base/Base32.h"
#include "FuzzCheck.h"

using Public::Base::Base32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzText(data, size);
    const std::string encoded = Base32::encode(input);
    FUZZ_CHECK(encoded.size() == (input.size() + 4) / 5 * 8, "encoded length");
    FUZZ_CHECK(Base32::decode(encoded) == input, "encode then decode");

    const std::string decoded = Base32::decode(input);
    FUZZ_CHECK(decoded.size() <= (input.size() + 7) / 8 * 5, "decoded length");
    FUZZ_CHECK(Base32::decode(Base32::encode(decoded)) == decoded, "decode round trip");
    return 0;
}
