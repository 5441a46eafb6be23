// Hex text (Base16 and StringEx's BinToHex/HexToBin): any bytes encode and
// decode back; the decoders take any text and write one byte per two
// characters.
#include "Base/Base16.h"
#include "Base/StringEx.h"
#include "FuzzCheck.h"

using Public::Base::Base16;
using Public::Base::StringEx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzText(data, size);
    const std::string encoded = Base16::encode(input);
    FUZZ_CHECK(encoded.size() == input.size() * 2, "encoded length");
    FUZZ_CHECK(Base16::decode(encoded) == input, "encode then decode");
    FUZZ_CHECK(StringEx::HexToBin(StringEx::BinToHex(input, true)) == input, "upper-case hex round trip");
    FUZZ_CHECK(StringEx::HexToBin(StringEx::BinToHex(input, false)) == input, "lower-case hex round trip");

    const std::string decoded = Base16::decode(input);
    FUZZ_CHECK(decoded.size() == input.size() / 2, "decoded length");
    FUZZ_CHECK(Base16::decode(Base16::encode(decoded)) == decoded, "decode round trip");
    const std::string bin = StringEx::HexToBin(input);
    FUZZ_CHECK(bin.size() <= input.size() / 2 + 1, "HexToBin length");
    FUZZ_CHECK(StringEx::HexToBin(StringEx::BinToHex(bin)) == bin, "HexToBin round trip");
    return 0;
}
