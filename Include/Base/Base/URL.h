#ifndef __QKBASE_URL_H__
#define __QKBASE_URL_H__

#include "Base/Defs.h"
#include "Base/Value.h"

#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// A URL split into protocol, user name and password, host, port, path and
// query, each readable and replaceable, and written back as text.
//
// Parsing is lenient and never fails: a text that does not fit leaves fields
// empty or splits them oddly, and valid() is the only verdict. Missing ports
// are filled in from the protocol (http 80, https 443, ws 80, wss 443,
// rtsp 554, ftp 21, telnet 23, ssh 22, scp 22), so a parsed URL is written
// back with its port.
//
// Credentials: the password is often a secret (the storage URL carries the
// S3 secret key there). This class never logs anything. Callers must never
// log href(true), sampleHref(true), getAuhen(), getAuthenInfo().password or
// the text a URL was parsed from. href(false) leaves the user information out
// of a well-formed URL, but a malformed one (an unescaped "/", "?" or "#" in
// the password) leaves pieces of it in the host, the port or the path, so log
// only fields you know to be harmless.
//
// A URL is a value: copies never share anything.
class BASE_API URL {
public:
    struct URLInternal;

    // One query item.
    struct QueryInfo {
        std::string key;        // percent-decoded
        std::string value;      // percent-decoded
        bool hasValue = false;  // the item had an "="
        bool encode = false;    // the value is percent-encoded again when written
    };

    struct AuthenInfo {
        std::string username;
        std::string password;
    };

    // Protocol "http", everything else empty, port 0.
    URL();
    // URL() then setHref(href, encodeValues).
    explicit URL(const std::string& href, bool encodeValues = false);
    URL(const URL& other);
    virtual ~URL();

    URL& operator=(const URL& other);

    // Parses href into this URL: "protocol://", user information, host,
    // path, "?" query. The authority (user information, host and port) ends
    // at the first "/", "?" or "#". User information is everything up to the
    // last "@" of the authority, or quoted as 'user:password'@ or
    // "user:password"@ so that it may hold "@" and ":" (both quotes and the
    // "@" must stand inside the authority; text before the opening quote is
    // dropped). A host never holds "@", and is the host curl and python's
    // urllib read from the same text. A text without "://", or starting with
    // "://", keeps the protocol "http"; a text starting with "/" fills only
    // path and query. An empty path becomes "/". encodeValues marks every
    // query value for re-encoding when the query is written.
    void setHref(const std::string& href, bool encodeValues = false);

    // Protocol "http"; user name, password, path name and search tail emptied;
    // port 0; no query items. Host name, IPv6 flag and search stay.
    void clean();

    std::string getProtocol(bool lowerCase = false) const;
    // The port is not touched.
    void setProtocol(const std::string& protocol);

    // User name and password, decoded.
    AuthenInfo getAuthenInfo() const;
    // "user:password", split at the first colon, each part percent-decoded;
    // without a colon the whole text is the user name and the password stays.
    void setAuthen(const std::string& text);
    // Taken as they are (no decoding).
    void setAuthen(const std::string& user, const std::string& password);
    void setAuthen(const AuthenInfo& info);
    // The user information as written in a URL, or empty: the user name and
    // (when there is one) ":" and the password, each encoded with
    // URLEncoding::UserInfoSafe. Holds the password.
    std::string getAuhen() const;

    // The host name alone, without brackets or port.
    std::string getHostname() const;
    // Replaces the host name only.
    void setHostname(const std::string& hostname);
    // The host name (in brackets for an IPv6 literal), then ":" and the port
    // when the port is not 0.
    std::string getHost() const;
    // Parses "name", "name:port", "[v6]" or "[v6]:port"; a port text without
    // leading digits counts as none, and no port gives the protocol's default
    // (when the port is still 0). Ports are not range-checked. An empty text
    // changes nothing.
    void setHost(const std::string& host);

    // The port, or defaultPort when it is 0.
    unsigned int getPort(unsigned int defaultPort = 0) const;
    void setPort(unsigned int port);

    // The path without the query, as written (not decoded).
    std::string getPathName() const;
    void setPathName(const std::string& pathName);
    // The path name's pieces between "/", empty ones left out, each decoded.
    std::vector<Value> getPathNameArray() const;
    // "path" or "path?query"; without a "?" the query stays as it was.
    void setPath(const std::string& path, bool encodeValues = false);
    // The path name, followed by getSearch() when withQuery is true.
    std::string getPath(bool withQuery = true) const;

    // Replaces the query by text (without the "?"). Text after the first "/"
    // in it is kept verbatim as the search tail.
    void setSearch(const std::string& text, bool encodeValues = false);
    // "?k=v&k2..." with keys (and values marked for it) percent-encoded,
    // then "/" and the search tail when there is one; empty without a query.
    std::string getSearch() const;

    std::vector<QueryInfo> getQuery() const;
    // The first item whose key equals key ignoring ASCII case, or null.
    std::shared_ptr<QueryInfo> getQuery(const std::string& key) const;
    // Replaces the items only (the search tail stays).
    void setQuery(const std::vector<QueryInfo>& query);

    // The whole URL. With withAuthen the password is in it: never log that.
    // A URL read from text is written so that it reads back with the same
    // fields; without a host the "protocol://" part is written only when the
    // protocol is not "http" or user information is written.
    std::string href(bool withAuthen = false) const;
    // The same without the query.
    std::string sampleHref(bool withAuthen = false) const;

    // True when host name and path name are both empty.
    bool empty() const;
    // The host name is an IPv4 address, "localhost" or a domain name.
    bool valid() const;

    // "Localhost" in any case, or four dotted decimal numbers of 0 to 255.
    static bool isValidIp(const std::string& host);
    // At least two dot-separated labels of letters, digits and hyphens (not
    // starting with a hyphen, at most 63 each), 3 to 255 characters in all.
    static bool isVaildDomain(const std::string& host);

private:
    URLInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
