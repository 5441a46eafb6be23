// URL: a URL parsed and written again (with its user information) reads
// back with the same fields and is written again the same; the host is the
// text after the last "@" of the authority, as curl and python's urllib read
// it, and never holds "@"; without user information the password is not in
// the text written.
#include "Base/URL.h"
#include "FuzzCheck.h"

using Public::Base::URL;

namespace {

std::string fieldsOf(const URL& url)
{
    const URL::AuthenInfo authen = url.getAuthenInfo();
    return url.getProtocol(false) + "|" + authen.username + "|" + authen.password + "|" + url.getHost() + "|" +
           std::to_string(url.getPort(0)) + "|" + url.getPath(true);
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host name of "scheme://authority..." as any URL reader takes it: the
// authority ends at the first "/", "?" or "#", the host follows its last
// "@" and ends at a ":". False for texts without a scheme or with brackets.
bool plainHostOf(const std::string& href, std::string& host)
{
    size_t scheme = 0;
    while (scheme < href.size() && isAsciiAlnum(href[scheme])) ++scheme;
    if (scheme == 0 || href.compare(scheme, 3, "://") != 0) return false;
    const size_t begin = scheme + 3;
    const size_t end = href.find_first_of("/?#", begin);
    const std::string authority = href.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t at = authority.rfind('@');
    const std::string hostInfo = at == std::string::npos ? authority : authority.substr(at + 1);
    if (hostInfo.find_first_of("[]") != std::string::npos) return false;
    host = hostInfo.substr(0, hostInfo.find(':'));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string href = fuzzText(data, size);
    const bool encodeValues = size > 0 && (data[0] & 1) != 0;
    const URL url(href, encodeValues);
    FUZZ_CHECK(url.getHostname().find('@') == std::string::npos, "host holds an @: " + url.getHostname());
    std::string plainHost;
    if (plainHostOf(href, plainHost)) {
        FUZZ_CHECK(url.getHostname() == plainHost, "host is not the authority's: " + href + " -> " + url.getHostname());
    }

    const std::string written = url.href(true);
    const URL again(written, encodeValues);
    FUZZ_CHECK(fieldsOf(again) == fieldsOf(url), "URL changed: " + href + " -> " + written);
    FUZZ_CHECK(again.href(true) == written, "written URL is not stable: " + written);
    const std::string writtenPlain = url.href(false);
    FUZZ_CHECK(URL(writtenPlain, encodeValues).href(false) == writtenPlain, "URL without user information is not stable: " + writtenPlain);

    const std::string password = url.getAuthenInfo().password;
    if (password.size() >= 8) {
        FUZZ_CHECK(url.href(false).find(password) == std::string::npos ||
                       url.getPath(true).find(password) != std::string::npos ||
                       url.getHost().find(password) != std::string::npos ||
                       url.getProtocol().find(password) != std::string::npos,
                   "href(false) shows the password: " + url.href(false));
    }
    return 0;
}
