/*
 * Turns keys, query parameters and raw bytes into the text forms that S3 requests carry. No state
 * is kept between calls, so they may come in any order. s3CanonicalQuery builds on s3UriEncode,
 * and the two digest functions share one md5 helper, whose failure they pass on as an empty
 * string.
 */
#include "s3/S3Text.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

bool md5(const void* data, size_t size, unsigned char digest[16])
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) == 1 && length == 16;
}

}  // namespace

std::string s3UriEncode(const std::string& text, bool keepSlash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The byte must be unsigned: a negative char would index outside hex. Byte 0xC3 gives hex[12]
    // and hex[3], so "%C3".
    for (unsigned char c : text) {
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string s3CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params)
{
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const auto& param : params) encoded.emplace_back(s3UriEncode(param.first, false), s3UriEncode(param.second, false));
    // Sorting has to follow the encoding, because encoding changes the order: raw "a-" comes
    // before "a/", but "a%2F" comes before "a-".
    std::sort(encoded.begin(), encoded.end());
    std::string query;
    for (const auto& param : encoded) {
        if (!query.empty()) query += '&';
        query += param.first;
        query += '=';
        query += param.second;
    }
    return query;
}

std::string s3XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string s3ObjectKey(const std::string& key)
{
    if (!key.empty() && key[0] == '/') return key.substr(1);
    return key;
}

std::string s3Md5Base64(const void* data, size_t size)
{
    unsigned char digest[16];
    if (!md5(data, size, digest)) return std::string();
    unsigned char encoded[32] = {0};
    // 16 bytes make six groups of four characters, 24 in all with "==" at the end. EVP_EncodeBlock
    // also writes a closing zero, so the buffer needs at least 25 bytes.
    int length = EVP_EncodeBlock(encoded, digest, 16);
    return std::string(reinterpret_cast<char*>(encoded), length > 0 ? static_cast<size_t>(length) : 0);
}

std::string s3Md5Hex(const void* data, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[16];
    if (!md5(data, size, digest)) return std::string();
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
