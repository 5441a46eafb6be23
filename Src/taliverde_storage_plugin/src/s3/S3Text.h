#ifndef __TALIVERDE_S3TEXT_H__
#define __TALIVERDE_S3TEXT_H__

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Text helpers of the S3 client: the canonical encodings curl's SigV4 signer
// needs (it signs the path and query exactly as written), XML escaping and
// digests.

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash), with upper-case hex.
std::string s3UriEncode(const std::string& text, bool keepSlash);

// "a=1&b=&c=x%2Fy": names and values encoded (slash too), sorted by the
// encoded name, then value; empty values keep their "=".
std::string s3CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params);

// Escapes & < > " ' for XML text.
std::string s3XmlEscape(const std::string& text);

// The object key for a key or archive path: one leading "/" dropped.
std::string s3ObjectKey(const std::string& key);

// MD5 of the bytes, as Base64 (Content-MD5) or lower-case hex.
std::string s3Md5Base64(const void* data, size_t size);
std::string s3Md5Hex(const void* data, size_t size);

#endif
