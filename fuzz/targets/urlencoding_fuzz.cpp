// Percent-encoding: encoding with either safe set writes only letters,
// digits, safe characters and %XX escapes, and decoding gives the text back;
// decoding any text never makes it longer.
#include "Base/URLEncoding.h"
#include "FuzzCheck.h"

#include <cctype>
#include <cstring>

using Public::Base::URLEncoding;

namespace {

void checkEncoded(const std::string& text, const char* safe)
{
    const std::string encoded = URLEncoding::encode(text, safe);
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size() && isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                           isxdigit(static_cast<unsigned char>(encoded[i + 2])),
                       "escape of two hex digits in " + encoded);
            i += 2;
            continue;
        }
        FUZZ_CHECK(isalnum(c) || (c != 0 && std::strchr(safe, c) != nullptr), "unsafe byte left in " + encoded);
    }
    FUZZ_CHECK(URLEncoding::decode(encoded) == text, "encode then decode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzText(data, size);
    checkEncoded(input, URLEncoding::DefaultSafe);
    checkEncoded(input, URLEncoding::UserInfoSafe);
    const std::string decoded = URLEncoding::decode(input);
    FUZZ_CHECK(decoded.size() <= input.size(), "decoded length");
    return 0;
}
