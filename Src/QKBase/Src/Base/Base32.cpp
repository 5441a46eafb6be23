/*
 * Converts bytes to padded Base32 and back, five bytes to eight characters. Encoding packs each
 * group into a 64-bit integer and cuts it into 5-bit pieces. Decoding reverses this for all groups
 * but the last, which is handled apart because its pads decide how many bytes come out.
 */
#include "Base/Base32.h"

#include <array>
#include <cstdint>

namespace Public {
namespace Base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<uint8_t, 256> makeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<uint8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 'a');
    for (int c = '2'; c <= '7'; ++c) table[c] = static_cast<uint8_t>(c - '2' + 26);
    return table;
}

}  // namespace

// Lenient decoding: anything outside the alphabet ("=" included) is 0.
constexpr std::array<uint8_t, 256> s_base32_dec = makeDecodeTable();

std::string Base32::encode(const std::string& data)
{
    const size_t n = data.size();
    if (n == 0) return std::string();

    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    std::string out;
    out.reserve((n + 4) / 5 * 8);
    for (size_t i = 0; i < n; i += 5) {
        const size_t take = n - i < 5 ? n - i : 5;
        uint64_t group = 0;
        // Missing bytes enter as zeros, so the first byte is at bits 32 to 39 whatever the group's
        // length.
        for (size_t k = 0; k < 5; ++k) group = (group << 8) | (k < take ? in[i + k] : 0);
        // 1, 2, 3, 4 or 5 bytes carry 2, 4, 5, 7 or 8 characters.
        static const int kChars[6] = {0, 2, 4, 5, 7, 8};
        const int chars = kChars[take];
        // The single byte 0x66 gives the pieces 12 and 24, hence "MY" and six pads.
        for (int k = 0; k < 8; ++k) out += k < chars ? kAlphabet[(group >> (35 - 5 * k)) & 0x1F] : '=';
    }
    return out;
}

std::string Base32::decode(const std::string& text)
{
    const size_t n = text.size();
    if (n == 0) return std::string();

    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const uint8_t* v = s_base32_dec.data();
    std::string out;

    // Only whole groups count; a short input is read as one final group.
    size_t last = 0;
    // Of 20 characters, the loop decodes the first 8, the next 8 form the final group and the
    // other 4 are ignored. Below 16 characters, the final group starts at 0.
    if (n >= 16) {
        const size_t groups = n / 8;
        out.reserve(groups * 5);
        for (size_t g = 0; g + 1 < groups; ++g) {
            uint64_t bits = 0;
            for (size_t k = 0; k < 8; ++k) bits = (bits << 5) | v[in[g * 8 + k]];
            for (int k = 4; k >= 0; --k) out += static_cast<char>(bits >> (8 * k));
        }
        last = (groups - 1) * 8;
    }

    const size_t avail = n - last < 8 ? n - last : 8;
    uint8_t c[8] = {0};
    bool data[8] = {false};  // present and not a pad
    for (size_t k = 0; k < avail; ++k) {
        c[k] = v[in[last + k]];
        // Stays false for places beyond a short input, so they act like pads.
        data[k] = in[last + k] != '=';
    }
    // Written without a test, so any non-empty text yields at least one byte. "MY======" gives 12
    // << 3 | 24 >> 2, which is 0x66 again.
    out += static_cast<char>((c[0] << 3) | (c[1] >> 2));
    // Each further byte depends on the first character that only it needs: 4, 5, 7 or 8 characters
    // carry 2, 3, 4 or 5 bytes.
    if (data[2]) out += static_cast<char>((c[1] << 6) | (c[2] << 1) | (c[3] >> 4));
    if (data[4]) out += static_cast<char>((c[3] << 4) | (c[4] >> 1));
    if (data[5]) out += static_cast<char>((c[4] << 7) | (c[5] << 2) | (c[6] >> 3));
    if (data[7]) out += static_cast<char>((c[6] << 5) | c[7]);
    return out;
}

}  // namespace Base
}  // namespace Public
