#include "Base/URL.h"
#include "Base/RegEx.h"
#include "Base/StringEx.h"
#include "Base/URLEncoding.h"

namespace Public {
namespace Base {

struct URL::URLInternal {
    std::string protocol = "http";
    std::string username;
    std::string password;
    std::string hostname;
    bool ipv6 = false;
    uint32_t port = 0;
    std::string pathname;
    std::string search;
    std::string searchTail;
    std::vector<QueryInfo> query;

    // The items of a query text cut at every "&" (empty pieces included).
    static std::vector<QueryInfo> parseSearch(const std::string& text, bool encodeValues);

    // A URL gets its fields at its first change; until then it reads as
    // these (the URL of most answer heads is never set).
    static const URLInternal& read(const URLInternal* internal)
    {
        static const URLInternal unset;
        return internal != nullptr ? *internal : unset;
    }
    static URLInternal& write(URLInternal*& internal)
    {
        if (internal == nullptr) internal = new URLInternal;
        return *internal;
    }
};

namespace {

bool isAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned int defaultPortOf(const std::string& protocol)
{
    static const struct {
        const char* protocol;
        unsigned int port;
    } kPorts[] = {
        {"http", 80}, {"https", 443}, {"ws", 80},     {"wss", 443}, {"rtsp", 554},
        {"ftp", 21},  {"telnet", 23}, {"ssh", 22},    {"scp", 22},
    };
    for (const auto& entry : kPorts)
        if (StringEx::iequals(protocol, entry.protocol)) return entry.port;
    return 0;
}

// Strips every "[" and "]" from both ends.
std::string trimBrackets(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
    while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
    return text.substr(begin, end - begin);
}

// Where the authority (user information, host and port) ends: at the first
// "/", "?" or "#" from pos on, or at the end.
size_t authorityEnd(const std::string& rest, size_t pos = 0)
{
    const size_t end = rest.find_first_of("/?#", pos);
    return end == std::string::npos ? rest.size() : end;
}

// Finds quoted user information: an opening quote, then the same quote
// directly followed by "@", both before anything that ends the authority.
// On success userInfo is the text between the quotes and afterAt where
// parsing goes on. A closing quote further on (in the path or the query)
// closes nothing: the host is then what any other URL reader takes it for,
// the text after the last "@" of the authority.
bool findQuotedUserInfo(const std::string& rest, char quote, std::string& userInfo, size_t& afterAt)
{
    const size_t end = authorityEnd(rest);
    const size_t open = rest.find(quote);
    if (open == std::string::npos || open >= end) return false;
    const std::string closing{quote, '@'};
    const size_t close = rest.find(closing, open + 1);
    if (close == std::string::npos || close + closing.size() > end) return false;
    userInfo = rest.substr(open + 1, close - open - 1);
    afterAt = close + closing.size();
    return true;
}

}  // namespace

std::vector<URL::QueryInfo> URL::URLInternal::parseSearch(const std::string& text, bool encodeValues)
{
    std::vector<QueryInfo> items;
    size_t start = 0;
    for (;;) {
        const size_t amp = text.find('&', start);
        const std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);

        QueryInfo item;
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            item.key = URLEncoding::decode(piece);
        } else {
            item.key = URLEncoding::decode(piece.substr(0, eq));
            const std::string raw = piece.substr(eq + 1);
            item.value = URLEncoding::decode(raw);
            item.hasValue = true;
            // A value that held escapes gets them back when written.
            item.encode = item.value != raw;
        }
        item.encode = item.encode || encodeValues;
        items.push_back(std::move(item));

        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return items;
}

URL::URL() : internal(nullptr) {}

URL::URL(const std::string& href, bool encodeValues) : internal(nullptr)
{
    setHref(href, encodeValues);
}

URL::URL(const URL& other) : internal(other.internal != nullptr ? new URLInternal(*other.internal) : nullptr) {}

URL::~URL()
{
    delete internal;
}

URL& URL::operator=(const URL& other)
{
    if (this == &other) return *this;
    if (other.internal == nullptr) {
        delete internal;
        internal = nullptr;
    } else {
        URLInternal::write(internal) = *other.internal;
    }
    return *this;
}

void URL::setHref(const std::string& href, bool encodeValues)
{
    URLInternal& fields = URLInternal::write(internal);
    clean();
    // A request target: path and query only, nothing else to look for.
    if (!href.empty() && href[0] == '/') {
        setPath(href, encodeValues);
        return;
    }

    // Protocol: letters and digits directly followed by "://". A text that
    // starts with "://" names none and keeps "http", so that it is written
    // back as it reads (an empty protocol would be written as http and gain
    // that protocol's port on the next read).
    std::string rest = href;
    size_t scheme = 0;
    while (scheme < href.size() && isAsciiAlnum(href[scheme])) ++scheme;
    if (href.compare(scheme, 3, "://") == 0) {
        if (scheme > 0) fields.protocol = href.substr(0, scheme);
        rest = href.substr(scheme + 3);
    }

    // Quoted user information may hold "@", "/" and ":" unescaped. Plain
    // user information ends at the last "@" of the authority, so a host
    // never holds one; after quoted user information such a rest is dropped.
    std::string userInfo;
    size_t afterAt = 0;
    const bool quoted =
        findQuotedUserInfo(rest, '\'', userInfo, afterAt) || findQuotedUserInfo(rest, '"', userInfo, afterAt);
    if (quoted) {
        setAuthen(userInfo);
        rest.erase(0, afterAt);
    }
    const size_t end = authorityEnd(rest);
    const size_t at = end == 0 ? std::string::npos : rest.rfind('@', end - 1);
    if (at != std::string::npos) {
        if (!quoted) setAuthen(rest.substr(0, at));
        rest.erase(0, at + 1);
    }

    const size_t hostEnd = authorityEnd(rest);
    if (hostEnd > 0) {
        setHost(rest.substr(0, hostEnd));
        rest.erase(0, hostEnd);
    }
    // A fragment right after the authority belongs to an empty path.
    if (!rest.empty() && rest[0] == '#') rest.insert(0, 1, '/');

    setPath(rest, encodeValues);
    if (fields.pathname.empty()) fields.pathname = "/";
}

void URL::clean()
{
    // A URL never set holds nothing to clean.
    if (internal == nullptr) return;
    URLInternal& fields = *internal;
    if (fields.protocol != "http") fields.protocol = "http";
    fields.username.clear();
    fields.password.clear();
    fields.port = 0;
    fields.pathname.clear();
    fields.searchTail.clear();
    fields.query.clear();
}

std::string URL::getProtocol(bool lowerCase) const
{
    const URLInternal& fields = URLInternal::read(internal);
    return lowerCase ? StringEx::tolower(fields.protocol) : fields.protocol;
}

void URL::setProtocol(const std::string& protocol)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.protocol = protocol;
}

URL::AuthenInfo URL::getAuthenInfo() const
{
    const URLInternal& fields = URLInternal::read(internal);
    AuthenInfo info;
    info.username = fields.username;
    info.password = fields.password;
    return info;
}

void URL::setAuthen(const std::string& text)
{
    URLInternal& fields = URLInternal::write(internal);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        fields.username = URLEncoding::decode(text);
        return;
    }
    fields.username = URLEncoding::decode(text.substr(0, colon));
    fields.password = URLEncoding::decode(text.substr(colon + 1));
}

void URL::setAuthen(const std::string& user, const std::string& password)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.username = user;
    fields.password = password;
}

void URL::setAuthen(const AuthenInfo& info)
{
    setAuthen(info.username, info.password);
}

std::string URL::getAuhen() const
{
    const URLInternal& fields = URLInternal::read(internal);
    if (fields.username.empty() && fields.password.empty()) return std::string();
    // A colon in a user name alone is escaped too: written plain it would
    // read back as the start of a password.
    if (fields.password.empty()) return URLEncoding::encode(fields.username, URLEncoding::UserInfoSafe);
    return URLEncoding::encode(fields.username, URLEncoding::UserInfoSafe) + ":" +
           URLEncoding::encode(fields.password, URLEncoding::UserInfoSafe);
}

std::string URL::getHostname() const
{
    const URLInternal& fields = URLInternal::read(internal);
    return fields.hostname;
}

void URL::setHostname(const std::string& hostname)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.hostname = hostname;
}

std::string URL::getHost() const
{
    const URLInternal& fields = URLInternal::read(internal);
    std::string host = fields.ipv6 ? "[" + fields.hostname + "]" : fields.hostname;
    if (fields.port != 0) host += ":" + std::to_string(fields.port);
    return host;
}

void URL::setHost(const std::string& host)
{
    URLInternal& fields = URLInternal::write(internal);
    if (host.empty()) return;

    std::string remains = host;
    std::string name;
    bool bracketed = false;
    fields.ipv6 = host[0] == '[';
    if (fields.ipv6) {
        remains.erase(0, 1);
        const size_t close = remains.find(']');
        if (close != std::string::npos) {
            name = remains.substr(0, close);
            remains.erase(0, close + 1);
            bracketed = true;
        }
    }

    const size_t colon = remains.find(':');
    if (colon != std::string::npos) {
        fields.port = Value(remains.substr(colon + 1)).toUint32();
        if (!bracketed) name = remains.substr(0, colon);
    } else if (!bracketed) {
        name = remains;
    }

    if (fields.port == 0) fields.port = defaultPortOf(fields.protocol);
    fields.hostname = trimBrackets(name);
}

unsigned int URL::getPort(unsigned int defaultPort) const
{
    const URLInternal& fields = URLInternal::read(internal);
    return fields.port != 0 ? fields.port : defaultPort;
}

void URL::setPort(unsigned int port)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.port = port;
}

std::string URL::getPathName() const
{
    const URLInternal& fields = URLInternal::read(internal);
    return fields.pathname;
}

void URL::setPathName(const std::string& pathName)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.pathname = pathName;
}

std::vector<Value> URL::getPathNameArray() const
{
    const URLInternal& fields = URLInternal::read(internal);
    std::vector<Value> pieces;
    for (const std::string& piece : StringEx::split(fields.pathname, "/"))
        pieces.emplace_back(URLEncoding::decode(piece));
    return pieces;
}

void URL::setPath(const std::string& path, bool encodeValues)
{
    URLInternal& fields = URLInternal::write(internal);
    const size_t question = path.find('?');
    if (question == std::string::npos) {
        fields.pathname = path;
        return;
    }
    fields.pathname = path.substr(0, question);
    setSearch(path.substr(question + 1), encodeValues);
}

std::string URL::getPath(bool withQuery) const
{
    const URLInternal& fields = URLInternal::read(internal);
    return withQuery ? fields.pathname + getSearch() : fields.pathname;
}

void URL::setSearch(const std::string& text, bool encodeValues)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.search = text;
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        fields.searchTail.clear();
        fields.query = URLInternal::parseSearch(text, encodeValues);
    } else {
        fields.searchTail = text.substr(slash + 1);
        fields.query = URLInternal::parseSearch(text.substr(0, slash), encodeValues);
    }
}

std::string URL::getSearch() const
{
    const URLInternal& fields = URLInternal::read(internal);
    std::string out;
    bool first = true;
    for (const QueryInfo& item : fields.query) {
        out += first ? "?" : "&";
        first = false;
        out += URLEncoding::encode(item.key, URLEncoding::DefaultSafe);
        if (!item.value.empty() || item.hasValue) {
            out += "=";
            out += item.encode ? URLEncoding::encode(item.value, URLEncoding::DefaultSafe) : item.value;
        }
    }
    if (!fields.searchTail.empty()) out += "/" + fields.searchTail;
    return out;
}

std::vector<URL::QueryInfo> URL::getQuery() const
{
    const URLInternal& fields = URLInternal::read(internal);
    return fields.query;
}

std::shared_ptr<URL::QueryInfo> URL::getQuery(const std::string& key) const
{
    const URLInternal& fields = URLInternal::read(internal);
    for (const QueryInfo& item : fields.query)
        if (StringEx::iequals(item.key, key)) return std::make_shared<QueryInfo>(item);
    return std::shared_ptr<QueryInfo>();
}

void URL::setQuery(const std::vector<QueryInfo>& query)
{
    URLInternal& fields = URLInternal::write(internal);
    fields.query = query;
}

namespace {

std::string joinHref(const URL& url, bool withAuthen, bool withQuery)
{
    std::string out;
    const std::string host = url.getHost();
    const std::string protocol = url.getProtocol(false);
    const std::string authen = withAuthen ? url.getAuhen() : std::string();
    // Without a host the authority is still written when it holds something
    // a bare path would lose on the next read: a protocol other than the
    // default, or user information ("ftp:///x", "http://u@/x").
    if (!host.empty() || !authen.empty() || (!protocol.empty() && protocol != "http")) {
        out = (protocol.empty() ? std::string("http") : protocol) + "://";
        if (!authen.empty()) out += authen + "@";
        out += host;
    }
    const std::string path = url.getPath(withQuery);
    if (!path.empty()) {
        if (path[0] != '/') out += "/";
        out += path;
    }
    return out;
}

}  // namespace

std::string URL::href(bool withAuthen) const
{
    return joinHref(*this, withAuthen, true);
}

std::string URL::sampleHref(bool withAuthen) const
{
    return joinHref(*this, withAuthen, false);
}

bool URL::empty() const
{
    const URLInternal& fields = URLInternal::read(internal);
    return fields.hostname.empty() && fields.pathname.empty();
}

bool URL::valid() const
{
    const URLInternal& fields = URLInternal::read(internal);
    return isValidIp(fields.hostname) || isVaildDomain(fields.hostname);
}

bool URL::isValidIp(const std::string& host)
{
    if (StringEx::iequals(host, "Localhost")) return true;
    static const RegEx ipv4("((2[0-4]\\d|25[0-5]|[01]?\\d\\d?)\\.){3}(2[0-4]\\d|25[0-5]|[01]?\\d\\d?)",
                            RegExType_Normal);
    return RegEx::regex_match(host, ipv4);
}

bool URL::isVaildDomain(const std::string& host)
{
    // Digits and dots only is a (malformed) IPv4 address such as 256.1.1.1,
    // which the label pattern alone would take for a name.
    if (host.find_first_not_of("0123456789.") == std::string::npos) return false;
    static const RegEx domain("^(?=^.{3,255}$)[a-zA-Z0-9][-a-zA-Z0-9]{0,62}(\\.[a-zA-Z0-9][-a-zA-Z0-9]{0,62})+$",
                              RegExType_Normal);
    return RegEx::regex_match(host, domain);
}

}  // namespace Base
}  // namespace Public
