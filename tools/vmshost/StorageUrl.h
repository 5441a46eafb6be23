#ifndef __VMSHOST_STORAGEURL_H__
#define __VMSHOST_STORAGEURL_H__

// The storage URL as an operator types it:
//   https://KEY:SECRET@HOST[:PORT]/BUCKET
// with key and secret percent-encoded. It is checked before the plug-in
// sees it, so a mistyped URL is refused with a message that holds no part
// of the credentials, instead of reaching the plug-in split at the wrong
// place.

#include <string>
#include <vector>

namespace vmshost {

struct StorageUrl {
    std::string host;       // "HOST[:PORT]"
    std::string endpoint;   // "https://HOST[:PORT]", for clients outside the plug-in
    std::string region;     // from an "s3.<region>.<domain>" host, else us-east-1
    std::string style;      // "path" for an IP address or localhost, else "virtual"
    std::string bucket;
    std::string accessKey;  // decoded
    std::string secretKey;  // decoded; never printed
    std::string encodedSecret;
};

// Fills url from text; false with a message (naming no credentials) when
// the text is not a URL the storage plug-in can use.
bool parseStorageUrl(const std::string& text, StorageUrl& url, std::string& error);

// text with every copy of the URL's secret, as typed and decoded, replaced
// by "***": the last guard for lines that came from elsewhere.
std::string withoutSecret(const std::string& text, const StorageUrl& url);

}  // namespace vmshost

#endif
