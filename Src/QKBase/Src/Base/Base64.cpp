#include "Base/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace Public {
namespace Base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table read for each half
// of a 3-byte group. Built at compile time, so usable from any static
// initialiser.
constexpr std::array<char, 8192> makePairTable()
{
    std::array<char, 8192> pairs{};
    for (unsigned i = 0; i < 4096; ++i) {
        pairs[2 * i] = kAlphabet[i >> 6];
        pairs[2 * i + 1] = kAlphabet[i & 0x3F];
    }
    return pairs;
}

// Value of each alphabet character; 0xFF for everything else ("=" too).
constexpr std::array<uint8_t, 256> makeDecodeTable()
{
    std::array<uint8_t, 256> values{};
    for (unsigned i = 0; i < 256; ++i) values[i] = 0xFF;
    for (unsigned i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return values;
}

constexpr std::array<char, 8192> s_pairs = makePairTable();
constexpr std::array<uint8_t, 256> s_decode = makeDecodeTable();

}  // namespace

std::string Base64::encode(const std::string& data)
{
    const size_t n = data.size();
    if (n == 0) return std::string();

    std::string out((n + 2) / 3 * 4, '\0');
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    char* o = &out[0];
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(o, &s_pairs[(group >> 12) * 2], 2);
        std::memcpy(o + 2, &s_pairs[(group & 0xFFF) * 2], 2);
    }
    if (n - i == 1) {
        o[0] = kAlphabet[in[i] >> 2];
        o[1] = kAlphabet[(in[i] & 0x03) << 4];
        o[2] = '=';
        o[3] = '=';
    } else if (n - i == 2) {
        o[0] = kAlphabet[in[i] >> 2];
        o[1] = kAlphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        o[2] = kAlphabet[(in[i + 1] & 0x0F) << 2];
        o[3] = '=';
    }
    return out;
}

std::string Base64::decode(const std::string& text)
{
    const size_t n = text.size();
    if (n <= 3 || n % 4 != 0) return std::string();

    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const uint8_t* v = s_decode.data();

    // The last group decides how many bytes it carries: a pad in the third
    // place must be followed by a second one.
    size_t pads = 0;
    if (in[n - 2] == '=') {
        if (in[n - 1] != '=') return std::string();
        pads = 2;
    } else if (in[n - 1] == '=') {
        pads = 1;
    }

    std::string out(n / 4 * 3 - pads, '\0');
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    const size_t body = n - 4;  // every group but the last
    for (size_t i = 0; i < body; i += 4, o += 3) {
        uint8_t a = v[in[i]], b = v[in[i + 1]], c = v[in[i + 2]], d = v[in[i + 3]];
        if ((a | b | c | d) & 0x80) return std::string();
        uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        o[0] = static_cast<unsigned char>(group >> 16);
        o[1] = static_cast<unsigned char>(group >> 8);
        o[2] = static_cast<unsigned char>(group);
    }

    uint8_t a = v[in[body]], b = v[in[body + 1]];
    uint8_t c = pads == 2 ? 0 : v[in[body + 2]];
    uint8_t d = pads >= 1 ? 0 : v[in[body + 3]];
    if ((a | b | c | d) & 0x80) return std::string();
    // Bits of the last data character below the final byte are dropped.
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    if (pads < 2) o[1] = static_cast<unsigned char>((b << 4) | (c >> 2));
    if (pads < 1) o[2] = static_cast<unsigned char>((c << 6) | d);
    return out;
}

}  // namespace Base
}  // namespace Public
