#include "StorageUrl.h"

#include "Base/URL.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace vmshost {

namespace {

const char kForm[] = "https://KEY:SECRET@HOST[:PORT]/BUCKET";
const char kEncodeHint[] =
    "percent-encode the key and the secret: every character other than A-Z a-z 0-9 - . _ ~ "
    "(python3: urllib.parse.quote(text, safe=''))";

bool isUnreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Letters, digits, -._~ and %HH only.
bool isEncoded(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (isUnreserved(text[i])) continue;
        if (text[i] != '%' || i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        i += 2;
    }
    return true;
}

std::string decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool validHost(const std::string& host)
{
    std::string name = host;
    std::string port;
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos || close == 1) return false;
        for (size_t i = 1; i < close; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(name[i])) && name[i] != ':' && name[i] != '.') return false;
        }
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':') return false;
            port = name.substr(close + 2);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = name.find(':');
        if (colon != std::string::npos) {
            port = name.substr(colon + 1);
            name = name.substr(0, colon);
            if (port.empty()) return false;
        }
        if (name.empty()) return false;
        for (char c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
        }
    }
    if (port.empty()) return true;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::atol(port.c_str());
    return number >= 1 && number <= 65535;
}

bool validBucket(const std::string& bucket)
{
    if (bucket.empty() || bucket.size() > 255) return false;
    for (char c : bucket) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

bool parseStorageUrl(const std::string& text, StorageUrl& url, std::string& error)
{
    url = StorageUrl();
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) {
        error = std::string("the storage URL has no scheme; the form is ") + kForm;
        return false;
    }
    const std::string scheme = lower(text.substr(0, schemeEnd));
    if (scheme == "http") {
        error = "plain http is not supported: the storage plug-in speaks HTTPS only; use https://";
        return false;
    }
    if (scheme != "https") {
        error = std::string("the storage URL must start with https://; the form is ") + kForm;
        return false;
    }
    const std::string rest = text.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    const std::string path = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    const size_t at = authority.rfind('@');
    // An "@" past the host, or two of them, means a secret that was not
    // encoded and split the URL in the wrong place.
    if (path.find('@') != std::string::npos || (at != std::string::npos && authority.find('@') != at)) {
        error = std::string("the storage URL does not parse; ") + kEncodeHint;
        return false;
    }
    if (at == std::string::npos) {
        error = std::string("the storage URL holds no key and secret; the form is ") + kForm;
        return false;
    }
    const std::string userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    const std::string key = userInfo.substr(0, colon);
    const std::string secret = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    if (key.empty() || secret.empty()) {
        error = std::string("the storage URL needs both a key and a secret; the form is ") + kForm;
        return false;
    }
    if (!isEncoded(key) || !isEncoded(secret)) {
        error = std::string("the storage URL does not parse; ") + kEncodeHint;
        return false;
    }
    url.host = authority.substr(at + 1);
    if (!validHost(url.host)) {
        error = "the storage URL names no usable host (HOST or HOST:PORT, port 1-65535)";
        return false;
    }
    std::string bucket = path.empty() ? std::string() : path.substr(1);
    if (!bucket.empty() && bucket.back() == '/') bucket.pop_back();
    if (!validBucket(bucket)) {
        error = std::string("the storage URL must end in /BUCKET (letters, digits, - . _); the form is ") + kForm;
        return false;
    }
    const Public::Base::URL parsed(text);
    const Public::Base::URL::AuthenInfo auth = parsed.getAuthenInfo();
    if (!parsed.valid() || auth.username != decoded(key) || auth.password != decoded(secret)) {
        error = std::string("the storage URL does not parse; ") + kEncodeHint;
        return false;
    }

    url.bucket = bucket;
    url.accessKey = auth.username;
    url.secretKey = auth.password;
    url.encodedSecret = secret;
    url.endpoint = "https://" + url.host;
    const std::string hostname = parsed.getHostname();
    // As the plug-in does: "s3.<region>.<domain...>" names its region.
    url.region = "us-east-1";
    std::vector<std::string> labels;
    std::stringstream split(hostname);
    for (std::string label; std::getline(split, label, '.');) labels.push_back(label);
    if (labels.size() >= 4 && labels[0] == "s3") url.region = lower(labels[1]);
    url.style = (Public::Base::URL::isValidIp(hostname) || hostname == "localhost") ? "path" : "virtual";
    return true;
}

std::string withoutSecret(const std::string& text, const StorageUrl& url)
{
    std::string out = text;
    replaceAll(out, url.encodedSecret, "***");
    replaceAll(out, url.secretKey, "***");
    return out;
}

}  // namespace vmshost
