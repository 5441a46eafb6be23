/*
 * Converts bytes to upper-case hexadecimal and back, two digits to a byte with the high half
 * first. Decoding goes through a 256-entry table, accepts both cases and reports no errors.
 */
#include "Base/Base16.h"

#include <array>
#include <cstdint>

namespace Public {
namespace Base {
namespace {

constexpr std::array<uint8_t, 256> makeDecodeTable()
{
    // Zero-filled first, which is what makes characters outside the alphabet decode as 0.
    std::array<uint8_t, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
}

}  // namespace

// Lenient decoding: anything outside the alphabet is 0.
constexpr std::array<uint8_t, 256> s_base16_dec = makeDecodeTable();

std::string Base16::encode(const std::string& data)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(data[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0F];
    }
    return out;
}

std::string Base16::decode(const std::string& text)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    // The halving drops the last digit of an odd-length text. "4G" gives 0x40, since G counts as
    // 0.
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(s_base16_dec[in[2 * i]] * 16 + s_base16_dec[in[2 * i + 1]]);
    return out;
}

}  // namespace Base
}  // namespace Public
