// URL: a URL parsed and written again (with its user information) reads
// back with the same host, port, path, query, user name and password; the
// host never holds "@"; and without user information the password is not
// in the text written.
#include "Base/URL.h"
#include "FuzzCheck.h"

using Public::Base::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string href = fuzzText(data, size);
    const bool encodeValues = size > 0 && (data[0] & 1) != 0;
    const URL url(href, encodeValues);
    FUZZ_CHECK(url.getHostname().find('@') == std::string::npos, "host holds an @: " + url.getHostname());

    // Host names no URL can carry (with a quote that would open quoted user
    // information, or a "/", "?", "#") are not written back faithfully.
    const std::string host = url.getHostname();
    if (host.find_first_of("'\"/?#") != std::string::npos || host.empty()) return 0;
    // An empty protocol ("://host") is written as "http", with its port.
    if (url.getProtocol().empty()) return 0;

    const std::string written = url.href(true);
    const URL again(written, encodeValues);
    FUZZ_CHECK(again.getHostname() == url.getHostname(), "host changed: " + href + " -> " + written);
    FUZZ_CHECK(again.getPort() == url.getPort(), "port changed: " + href + " -> " + written);
    FUZZ_CHECK(again.getAuthenInfo().username == url.getAuthenInfo().username,
               "user changed: " + href + " -> " + written);
    FUZZ_CHECK(again.getAuthenInfo().password == url.getAuthenInfo().password,
               "password changed: " + href + " -> " + written);
    FUZZ_CHECK(again.getPath(true) == url.getPath(true), "path changed: " + href + " -> " + written);
    FUZZ_CHECK(again.href(true) == written, "written URL is not stable: " + written);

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
