/*
 * Sends S3 requests over HTTPS with curl and turns the answers into typed outcomes. A public
 * method fills an HttpRequest and gives it to S3CurlSession::perform(), which repeats send() where
 * a second try does no harm; send() runs one curl transfer whose callbacks judge, store or pass on
 * the answer. The session holds the settings, a pool of curl handles and the closing flag, and may
 * be used by several threads at once. Part uploads and completions run on the executor and report
 * through a callback, while the other calls block. On destruction closing must be raised before
 * the executor is shut down.
 */
#include "s3/S3CurlClient.h"

#include "s3/S3Executor.h"
#include "s3/S3Text.h"
#include "s3/S3TransferWatch.h"
#include "s3/S3Xml.h"

#include "Base/PrintLog.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Public::Base::SharedBuffer;

namespace {

// Answers with a body we keep (XML) larger than this are refused; error
// bodies beyond it are cut.
const size_t kMaxAnswerBody = 64u << 20;
const size_t kMaxErrorBody = 64u << 10;
// Each idle handle keeps its connections open for reuse; a handle given back when this many are
// already idle is closed with its connections.
const size_t kIdleHandlesKept = 8;

const char kOctetStream[] = "Content-Type: application/octet-stream";
// For a POST this replaces the form type that curl would otherwise put in by itself.
const char kXml[] = "Content-Type: application/xml";

bool initCurlOnce()
{
    // Once per process and never cleaned up: clients may live until exit and
    // curl_global_cleanup under a live handle crashes.
    static std::once_flag once;
    static bool ready = false;
    // Threads that arrive during the first call wait for it to end. A failure is remembered too:
    // curl is not initialised a second time, and each later session gets a configError.
    std::call_once(once, []() { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

S3Error makeError(S3ErrorKind kind, const std::string& name, const std::string& message)
{
    S3Error error;
    error.kind = kind;
    error.name = name;
    error.message = message;
    return error;
}

// For requests refused before anything is sent. transient() does not count this kind, so perform()
// never repeats them.
S3Error invalid(const std::string& message)
{
    return makeError(S3ErrorKind::Invalid, "InvalidRequest", message);
}

// Used both for a transfer that closing cut short and for an executor task dropped before it ran,
// so callers see one kind of error for both.
S3Error cancelled()
{
    return makeError(S3ErrorKind::Cancelled, "Cancelled", "the S3 client was released before the request finished");
}

// Tells whether the bucket can stand as one label in front of the host. "my-bucket" can;
// "My-Bucket", "my.bucket" and "ab" cannot, and url() puts those into the path instead.
bool dnsCompatibleBucket(const std::string& bucket)
{
    // Dots are left out too: bucket.host would not match a wildcard
    // certificate of host.
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return bucket.front() != '-' && bucket.back() != '-';
}

bool isIpLiteralOrLocalhost(const std::string& hostPort)
{
    if (!hostPort.empty() && hostPort[0] == '[') return true;  // IPv6
    std::string host = hostPort.substr(0, hostPort.find(':'));
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost") return true;
    if (host.empty() || std::count(host.begin(), host.end(), '.') != 3) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Accepts plain digits only, because strtoull alone would also take leading blanks and a minus
// sign. The largest value, 18446744073709551615, has 20 digits; a greater number of 20 digits is
// caught through errno. On failure value stays as it was.
bool readDecimal(const std::string& digits, uint64_t& value)
{
    if (digits.empty() || digits.size() > 20) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like one of this call.
    errno = 0;
    unsigned long long parsed = strtoull(digits.c_str(), nullptr, 10);
    if (errno != 0) return false;
    value = parsed;
    return true;
}

// The body a PUT sends: bytes in memory or an open file.
struct UploadSource {
    // Borrowed, and used only while file is null; the bytes must stay in place until perform()
    // returns.
    const char* data = nullptr;
    // Opened and closed by the caller. Its read position has to match offset, which onRead() and
    // onSeek() see to.
    FILE* file = nullptr;
    // Announced to the store as the body's length, so exactly this many bytes have to follow.
    uint64_t size = 0;
    // Bytes already handed to curl; never above size, or the subtraction in onRead() would wrap
    // around.
    uint64_t offset = 0;
    // Lets send() report a local read error, where curl itself only knows that a callback aborted.
    bool readFailed = false;
};

// Describes one request for all of its tries. postBody, upload and what the closures capture
// belong to the caller and must outlive perform().
struct HttpRequest {
    S3Op op = S3Op::ListBuckets;
    // send() handles HEAD, PUT, POST and DELETE; with another text curl sends its default, a GET.
    const char* method = "GET";
    std::string bucket;  // empty: the service (ListBuckets)
    std::string key;     // object key, leading "/" already dropped
    // Names and values as they are, not yet encoded; send() hands them to s3CanonicalQuery().
    std::vector<std::pair<std::string, std::string>> query;
    // Complete "Name: value" lines, added after the payload hash header that send() puts on each
    // request.
    std::vector<std::string> headers;
    const std::string* postBody = nullptr;  // POST body
    // Sent on a connection of its own. curl sends a request again, unseen,
    // when the kept-alive connection it went out on turns out closed before
    // any answer; a request the store may have carried out by then (one that
    // makes something) must fail instead, so that the caller learns of it.
    bool freshConnection = false;
    // Must be set when the method is PUT, since send() reads the size through it.
    UploadSource* upload = nullptr;         // PUT body
    // Where a success answer's body goes; null: kept in the answer.
    std::function<bool(const char*, size_t)> sink;
    // Looks at a success answer before its first body byte is handed on;
    // returns an error text to refuse it.
    std::function<std::string(int status, const std::map<std::string, std::string>& headers)> check;
    // Keys or parts of a bulk request, whose answer comes when the store has
    // done them all; 0 for other requests.
    size_t bulkItems = 0;
    // Readies the request to be sent again after a failed try (e.g. asks
    // only for the bytes still missing); false: it cannot be retried.
    std::function<bool()> rewind;
};

// The result of one try. ok is true only for a 2xx status that also passed the request's check;
// status is 0 when the transfer itself failed, even if a status line had arrived.
struct HttpAnswer {
    bool ok = false;
    int status = 0;
    // Holds error bodies even when the request has a sink, because the sink sees only success
    // answers.
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names, final answer only
    S3Error error;
};

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    HttpRequest* request = nullptr;
    HttpAnswer* answer = nullptr;
    const std::atomic<bool>* closing = nullptr;
    S3TransferWatch* watch = nullptr;
    // Set with the first byte of a success body. If it is still false after the transfer, send()
    // runs the check itself.
    bool checked = false;
    std::string refusal;     // the check refused the answer
    bool sinkRefused = false;
    bool bodyTooLarge = false;
};

// A monotonic clock, so a change of the system time cannot fake or hide a timeout. Its zero point
// is arbitrary: only differences between two values mean something.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives 0 as long as no status line has come in.
int currentStatus(Transfer* transfer)
{
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

// curl calls this for each complete header line, and the bytes do not end in a NUL, hence the
// copy. Returning anything but length would make curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* context)
{
    Transfer* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    std::string line(data, length);
    if (line.compare(0, 5, "HTTP/") == 0) {
        transfer->answer->headers.clear();  // a new answer (after "100 Continue")
        size_t space = line.find(' ');
        // "HTTP/1.1 100 Continue" yields 100 and does not stop the wait for the answer; "HTTP/1.1
        // 200 OK" yields 200 and does.
        if (space != std::string::npos && std::atoi(line.c_str() + space + 1) >= 200)
            transfer->watch->answerStarted(steadyMs());
    } else {
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = trim(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            // Split at the first colon, so a value may hold colons itself. Quotes stay, which
            // means an ETag is stored with them. When a name comes twice, the last value wins.
            transfer->answer->headers[name] = trim(line.substr(colon + 1));
        }
    }
    return length;
}

// Sorts the body bytes: errors into a short text, successes through the check and then to the sink
// or the answer. Returning 0 for a non-empty piece makes curl stop with a write error, so a flag
// or text is set first to tell send() the cause.
size_t onBody(char* data, size_t size, size_t count, void* context)
{
    Transfer* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    int status = currentStatus(transfer);
    if (status < 200 || status >= 300) {
        std::string& body = transfer->answer->body;
        // With 65000 bytes kept and 1000 arriving, 65536 - 65000 = 536 are added and the rest is
        // dropped. The full length is still returned, so the transfer runs to its end instead of
        // being broken off.
        if (body.size() < kMaxErrorBody) body.append(data, std::min(length, kMaxErrorBody - body.size()));
        return length;
    }
    if (!transfer->checked) {
        // Raised before the check is called, so it runs once a try and its verdict holds for the
        // whole body.
        transfer->checked = true;
        if (transfer->request->check) {
            transfer->refusal = transfer->request->check(status, transfer->answer->headers);
            if (!transfer->refusal.empty()) return 0;
        }
    }
    if (transfer->request->sink) {
        if (!transfer->request->sink(data, length)) {
            transfer->sinkRefused = true;
            return 0;
        }
        return length;
    }
    // Tested before appending, so the kept body never grows past the limit.
    if (transfer->answer->body.size() + length > kMaxAnswerBody) {
        transfer->bodyTooLarge = true;
        return 0;
    }
    transfer->answer->body.append(data, length);
    return length;
}

// Feeds curl the body piece by piece. Returning 0 means the end, and since no more than size bytes
// are ever given out, a file that grows meanwhile is sent only up to its first size.
size_t onRead(char* buffer, size_t size, size_t count, void* context)
{
    UploadSource* source = static_cast<UploadSource*>(context);
    size_t room = size * count;
    uint64_t left = source->size - source->offset;
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(room, left));
    if (wanted == 0) return 0;
    size_t got = wanted;
    if (source->file) {
        got = fread(buffer, 1, wanted, source->file);
        if (got == 0) {
            // The file shrank or cannot be read: stop rather than send a short body.
            source->readFailed = true;
            return CURL_READFUNC_ABORT;
        }
    } else {
        memcpy(buffer, source->data + source->offset, wanted);
    }
    // fread may return fewer bytes than wanted; the offset moves by what was really read and the
    // next call fetches the rest.
    source->offset += got;
    return got;
}

// curl calls this when it has to send the body again from an earlier point, for instance after a
// kept-alive connection turned out closed. File position and offset must move together; offset
// equal to size is allowed and leaves nothing to read.
int onSeek(void* context, curl_off_t offset, int origin)
{
    UploadSource* source = static_cast<UploadSource*>(context);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > source->size) return CURL_SEEKFUNC_FAIL;
    if (source->file && fseeko(source->file, static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    source->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// curl calls this throughout the transfer, also while no bytes flow, which is what lets closing
// and the time limits end a stalled one. A non-zero return stops curl with
// CURLE_ABORTED_BY_CALLBACK. Negative counts are raised to 0 first, as they would become huge when
// unsigned.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t toSend, curl_off_t sent)
{
    Transfer* transfer = static_cast<Transfer*>(context);
    if (transfer->closing->load()) return 1;
    bool going = transfer->watch->progress(steadyMs(), static_cast<uint64_t>(std::max<curl_off_t>(toSend, 0)),
                                           static_cast<uint64_t>(std::max<curl_off_t>(sent, 0)),
                                           static_cast<uint64_t>(std::max<curl_off_t>(received, 0)));
    return going ? 0 : 1;
}

// Requests sent again after a transient failure: reading them or deleting
// (an object, or an upload) twice has the same effect as once.
bool idempotent(S3Op op)
{
    switch (op) {
    case S3Op::ListBuckets:
    case S3Op::ListObjectsV2:
    case S3Op::ListMultipartUploads:
    case S3Op::HeadObject:
    case S3Op::GetObject:
    case S3Op::DeleteObject:
    case S3Op::DeleteObjects:
    case S3Op::AbortMultipartUpload:
        return true;
    // PutObject, UploadPart and the start and completion of a multipart upload get a single try.
    // To retry an op with an upload body, its request would also need a rewind that resets the
    // UploadSource, because perform() does not touch it.
    default:
        return false;
    }
}

// Failures that a later try may not meet: the store's internal errors and
// overload, a cut or timed-out connection.
bool transient(const S3Error& error)
{
    // Covers failed connections, broken transfers and the timeouts that S3TransferWatch declares.
    if (error.kind == S3ErrorKind::Transport) return true;
    if (error.kind != S3ErrorKind::Http) return false;
    switch (error.httpStatus) {
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        // S3 sends this error with status 400, so the status alone would not show that a new try
        // can help.
        return error.name == "RequestTimeout";
    }
}

// The wait before try number `attempt` + 1: half to all of
// min(base * 2^(attempt-1), most).
long retryDelayMs(int attempt, long baseMs, long mostMs)
{
    long delay = std::max(0L, baseMs);
    // With base 200, most 5000 and attempt 3 the delay goes 200, 400, 800, and the result lies
    // between 400 and 800. At attempt 7 doubling stops at 6400, which is cut to 5000, giving 2500
    // to 5000. Stopping at the limit also keeps high attempt numbers from overflowing.
    for (int i = 1; i < attempt && delay < mostMs; ++i) delay *= 2;
    delay = std::min(delay, std::max(0L, mostMs));
    if (delay <= 1) return delay;
    // One generator for each thread needs no lock. The random half spreads out clients that failed
    // at the same moment, so they do not all come back together.
    thread_local std::minstd_rand random(std::random_device{}());
    return delay / 2 + static_cast<long>(random() % static_cast<unsigned long>(delay / 2 + 1));
}

CURLcode onSslContext(CURL*, void* sslContext, void*)
{
    // OpenSSL's default verify paths: SSL_CERT_FILE / SSL_CERT_DIR when set,
    // the system store otherwise.
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslContext));
    return CURLE_OK;
}

// curl 7.88 opens its connections inheritable: a child that any thread of
// the host starts meanwhile would keep the connection to the store open.
curl_socket_t openCloseOnExec(void*, curlsocktype, struct curl_sockaddr* address)
{
    // The flag is part of the socket call itself; setting it afterwards would leave a moment in
    // which another thread could start a child. A failure returns -1, which is curl's
    // CURL_SOCKET_BAD.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What the requests of one client share; async tasks hold it, so it outlives
// the client while they run.
struct S3CurlSession {
    S3ClientConfig config;
    std::string host;        // host[:port]
    // Found once by the constructor, which does not fail on bad settings; send() then answers each
    // request with this text.
    std::string configError; // why no request can be sent, or empty
    bool pathStyleOnly = false;
    std::string signing;     // CURLOPT_AWS_SIGV4
    // Raised by the client's destructor and never lowered. send(), pause() and onProgress() look
    // at it.
    std::atomic<bool> closing{false};
    std::atomic<uint64_t> connections{0};  // new connections opened so far
    // Guards idleHandles only. It is not held during a transfer, so requests run side by side.
    std::mutex handlesMutex;
    // Used as a stack: the handle given back last goes out first, and its connection is the one
    // most likely to be still open.
    std::vector<CURL*> idleHandles;

    explicit S3CurlSession(const S3ClientConfig& settings) : config(settings)
    {
        host = config.endpoint;
        size_t scheme = host.find("://");
        if (scheme != std::string::npos) host = host.substr(scheme + 3);
        while (!host.empty() && host.back() == '/') host.pop_back();
        // These characters would change how the URL is read: "@" makes the text before it a user
        // name, and "/", "?" or "#" end the host. An empty host is refused as well.
        bool hostOk = !host.empty() && std::none_of(host.begin(), host.end(), [](unsigned char c) {
            return c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c >= 0x7f;
        });
        // The region becomes one field of a text separated by colons, so a colon in it would shift
        // the service field.
        bool regionOk = !config.region.empty() && std::all_of(config.region.begin(), config.region.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!hostOk)
            configError = "the endpoint is not a host name with an optional port";
        else if (!regionOk)
            configError = "the region is not a region name";
        else if (!initCurlOnce())
            configError = "curl could not be initialised";
        // Holds for all requests of the session; url() still chooses path style for a single
        // bucket whose name cannot be part of a host name.
        pathStyleOnly = !config.virtualAddressing || isIpLiteralOrLocalhost(host);
        // For region eu-west-1 this gives "aws:amz:eu-west-1:s3". Naming region and service spares
        // curl from deriving them from the host name, which fails for hosts of another form.
        signing = "aws:amz:" + config.region + ":s3";
    }

    // Runs when the last holder lets go. Async tasks hold the session too, so theirs have given
    // back their handles by then.
    ~S3CurlSession()
    {
        for (CURL* handle : idleHandles) curl_easy_cleanup(handle);
    }

    std::string url(const std::string& bucket, const std::string& key) const
    {
        std::string url = "https://";
        if (bucket.empty()) return url + host + "/";
        if (pathStyleOnly || !dnsCompatibleBucket(bucket)) {
            url += host + "/" + s3UriEncode(bucket, false);
            if (!key.empty()) url += "/" + s3UriEncode(key, true);
        } else {
            url += bucket + "." + host + "/" + s3UriEncode(key, true);
        }
        return url;
    }

    // Texts that may reach logs never carry the secret, whatever a peer or
    // library put into them.
    std::string scrub(std::string text) const
    {
        const std::string& secret = config.secretKey;
        // An empty secret would match at every position, and a very short one would blot out
        // ordinary text.
        if (secret.size() < 4) return text;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "****");
        }
        return text;
    }

    // The caller has the handle to itself until giveBack(), as curl allows one thread at a time on
    // a handle. Null means curl could not create one.
    CURL* takeHandle()
    {
        {
            std::lock_guard<std::mutex> lock(handlesMutex);
            if (!idleHandles.empty()) {
                CURL* handle = idleHandles.back();
                idleHandles.pop_back();
                // This also clears the pointers to the locals of the send() that used the handle
                // before, so it has to happen before any new option is set.
                curl_easy_reset(handle);  // options go, the open connections stay
                return handle;
            }
        }
        return curl_easy_init();
    }

    // Ends the caller's use of the handle: another thread may take it at once.
    void giveBack(CURL* handle)
    {
        std::lock_guard<std::mutex> lock(handlesMutex);
        if (idleHandles.size() < kIdleHandlesKept) {
            idleHandles.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    // Sends the request; idempotent ones again after transient failures,
    // with growing waits, until maxAttempts tries are spent.
    HttpAnswer perform(HttpRequest& request)
    {
        // A maxAttempts of 0 or less still allows one try.
        const int attempts = idempotent(request.op) ? std::max(1, config.maxAttempts) : 1;
        for (int attempt = 1;; ++attempt) {
            // Each try gets an answer of its own, so headers or a partial body of a failed one
            // cannot mix into the next.
            HttpAnswer answer = send(request);
            if (answer.ok) return answer;
            // Done before the message is logged or returned, so both carry the masked text.
            answer.error.message = scrub(answer.error.message);
            logdebug("S3 %s %s/%s failed: HTTP %d %s: %s", s3OpName(request.op), request.bucket, request.key,
                     answer.error.httpStatus, answer.error.name, answer.error.message);
            if (attempt >= attempts || !transient(answer.error)) return answer;
            const long delayMs = retryDelayMs(attempt, config.retryBaseDelayMs, config.retryMaxDelayMs);
            logwarn("S3 %s %s/%s failed (%s: %s), try %d of %d in %ld ms", s3OpName(request.op), request.bucket,
                    request.key, answer.error.name, answer.error.message, attempt + 1, attempts, delayMs);
            // When the client is released during the wait, Cancelled replaces the failure that led
            // to it.
            if (!pause(delayMs)) {
                answer.error = cancelled();
                return answer;
            }
            // Called only when another try is really coming. If it says no, the caller gets the
            // last failure; getObjectRange() relies on this to notice that it already has all
            // bytes. A request without rewind is sent again unchanged.
            if (request.rewind && !request.rewind()) return answer;
        }
    }

    // Waits, cut short when the client is released; false then.
    bool pause(long delayMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        while (!closing.load()) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return true;
            // Sleeps in slices of at most 50 ms so that closing is noticed soon: a wait of 120 ms
            // becomes about 50, 50 and 20.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
        return false;
    }

    // Makes one try. Trouble with the settings, the transfer, the HTTP status and the request's
    // check is looked at in that order, and the first one found fills answer.error.
    HttpAnswer send(HttpRequest& request)
    {
        HttpAnswer answer;
        if (!configError.empty()) {
            answer.error = invalid(configError);
            return answer;
        }
        if (closing.load()) {
            answer.error = cancelled();
            return answer;
        }
        CURL* handle = takeHandle();
        if (!handle) {
            answer.error = makeError(S3ErrorKind::Transport, "NetworkError", "curl_easy_init failed");
            return answer;
        }

        // The wait for an answer grows with the items of a bulk request. With answerWaitSeconds
        // 30, answerWaitPerItemMs 10 and 1000 keys it is 30000 + 10000 = 40000 ms.
        S3TransferWatch::Limits limits;
        limits.lowSpeedBytes = config.lowSpeedBytes;
        limits.lowSpeedSeconds = config.lowSpeedSeconds;
        limits.answerWaitMs =
            config.answerWaitSeconds * 1000 + static_cast<int64_t>(request.bulkItems) * config.answerWaitPerItemMs;
        limits.bulk = request.bulkItems > 0;
        // New for each try, so a retry starts with its full time.
        S3TransferWatch watch(limits, steadyMs());

        Transfer transfer;
        transfer.watch = &watch;
        transfer.handle = handle;
        transfer.request = &request;
        transfer.answer = &answer;
        transfer.closing = &closing;
        // curl writes into this local buffer for as long as the option is set, which is why it is
        // unset before the handle is given back.
        char errorText[CURL_ERROR_SIZE] = {0};

        std::string url = this->url(request.bucket, request.key);
        if (!request.query.empty()) url += "?" + s3CanonicalQuery(request.query);

        // curl 7.88 leaves the payload hash out; every S3 store wants it.
        struct curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
        // curl keeps only the pointer to this list, so it is freed after curl_easy_perform and not
        // before. The header texts themselves are copied into it.
        for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());

        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        // A redirect comes back as an error with its 3xx status. The signature covers the host, so
        // the same signed request would not be valid at another one.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);  // a key is a name, not a path to tidy
        // Transfers run on several threads, and curl must not use signals for its timeouts there.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "taliverde-s3/1.0");
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, config.connectTimeoutMs);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 demands that the certificate names the host; together with VERIFYPEER both the issuer
        // and the name are checked.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!config.caFile.empty()) {
            // With a file of its own only these roots count; the directory option is unset so that
            // curl's built-in default adds none.
            curl_easy_setopt(handle, CURLOPT_CAINFO, config.caFile.c_str());
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        } else if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK) {
            // curl's built-in locations are unset only once the callback was accepted. A TLS
            // library without that option keeps them, as it would otherwise have no roots at all.
            curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        }
        // Credentials only through these options: USERPWD would split an
        // access key at its first ":" and a URL would carry them into texts.
        curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signing.c_str());
        curl_easy_setopt(handle, CURLOPT_USERNAME, config.accessKey.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, config.secretKey.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        // curl leaves onProgress() uncalled unless this is 0; without it neither closing nor the
        // time limits could end a transfer.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        if (request.freshConnection) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);

        std::string method = request.method;
        if (method == "HEAD") {
            // Tells curl to expect no body. The Content-Length of a HEAD answer describes the
            // object, and curl would otherwise wait for that many bytes.
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else if (method == "PUT") {
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(handle, CURLOPT_READDATA, request.upload);
            curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(handle, CURLOPT_SEEKDATA, request.upload);
            // Gives the request a Content-Length; without it curl would send the body in chunks of
            // no announced total.
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload->size));
        } else if (method == "POST") {
            // Stands in for a missing body, as when a multipart upload is started. It is static
            // because curl keeps the pointer, and the pointer must not be null or curl would ask a
            // read callback for the body.
            static const std::string noBody;
            const std::string& body = request.postBody ? *request.postBody : noBody;
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // Not copied by curl, so the caller's string has to live until the transfer ends. The
            // size is passed separately, which lets the body hold NUL bytes.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method == "DELETE") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        }

        CURLcode result = curl_easy_perform(handle);
        // Status and connection count are read while the handle is still ours; after giveBack()
        // another thread may reset it.
        answer.status = currentStatus(&transfer);
        long connects = 0;
        // 0 when a kept connection was reused. Failed transfers are counted as well, since they
        // may have opened a connection.
        if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
            connections += static_cast<uint64_t>(connects);
        curl_slist_free_all(headers);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
        giveBack(handle);

        // What our callbacks noted is asked first, since curl only reports that a callback stopped
        // it. The failed read in particular must come before closing and the watch, because it
        // ends in the same CURLE_ABORTED_BY_CALLBACK.
        if (result != CURLE_OK) {
            answer.status = 0;
            if (!transfer.refusal.empty()) {
                answer.error = makeError(S3ErrorKind::Response, "InvalidResponse", transfer.refusal);
            } else if (transfer.sinkRefused) {
                answer.error = makeError(S3ErrorKind::Local, "LocalFileError", "the object's bytes could not be stored");
            } else if (request.upload && request.upload->readFailed) {
                answer.error = makeError(S3ErrorKind::Local, "LocalFileError", "the body to send could not be read");
            } else if (transfer.bodyTooLarge) {
                answer.error = makeError(S3ErrorKind::Response, "InvalidResponse", "the answer is too large");
            } else if (result == CURLE_ABORTED_BY_CALLBACK && closing.load()) {
                answer.error = cancelled();
            } else if (result == CURLE_ABORTED_BY_CALLBACK && !watch.reason().empty()) {
                // Counts as Transport, so idempotent requests are tried again after a timeout.
                answer.error = makeError(S3ErrorKind::Transport, "NetworkError", "timed out: " + watch.reason());
            } else {
                std::string message = curl_easy_strerror(result);
                if (errorText[0] != '\0') message += std::string(": ") + errorText;
                answer.error = makeError(S3ErrorKind::Transport, "NetworkError", message);
            }
            return answer;
        }
        // Redirects land here too, because curl was told not to follow them.
        if (answer.status >= 300 || answer.status < 200) {
            answer.error = s3ErrorFromAnswer(answer.status, answer.body);
            return answer;
        }
        if (request.check && !transfer.checked) {
            // A success answer without body: the check still applies.
            std::string refusal = request.check(answer.status, answer.headers);
            if (!refusal.empty()) {
                answer.error = makeError(S3ErrorKind::Response, "InvalidResponse", refusal);
                answer.error.httpStatus = answer.status;
                return answer;
            }
        }
        answer.ok = true;
        return answer;
    }

    // An object request's key: one leading "/" dropped; empty is refused
    // (it would address the bucket itself).
    // Sets up a request on one object; false when the bucket or key is
    // missing, so nothing is sent.
    static bool objectRequest(S3Op op, const char* method, const std::string& bucket, const std::string& key,
                              HttpRequest& request, S3Error& error)
    {
        request.op = op;
        request.method = method;
        request.bucket = bucket;
        request.key = s3ObjectKey(key);
        // Looks at the key after s3ObjectKey(), not at the text passed in, so a key that is only
        // "/" is refused as well.
        if (bucket.empty() || request.key.empty()) {
            error = invalid(bucket.empty() ? "no bucket named" : "no object key named");
            return false;
        }
        return true;
    }

    // Runs on an executor thread and sends the part once. The returned ETag is the header's value
    // unchanged, which the caller needs for completing the upload.
    S3Outcome<std::string> uploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                      uint32_t partNumber, const SharedBuffer& body)
    {
        HttpRequest request;
        S3Error error;
        if (!objectRequest(S3Op::UploadPart, "PUT", bucket, key, request, error)) return S3Outcome<std::string>::failure(error);
        // 10000 is the highest part number S3 accepts.
        if (uploadId.empty() || partNumber < 1 || partNumber > 10000)
            return S3Outcome<std::string>::failure(invalid("an upload id and a part number 1..10000 are needed"));
        request.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
        request.headers.push_back(kOctetStream);
        UploadSource source;
        // Only borrowed: the buffer held by the caller keeps the bytes alive until perform()
        // returns.
        source.data = body.buf();
        source.size = body.size();
        request.upload = &source;
        HttpAnswer answer = perform(request);
        if (!answer.ok) return S3Outcome<std::string>::failure(answer.error);
        // onHeader() stores names in lower case, so the lookup has to use lower case too.
        auto etag = answer.headers.find("etag");
        if (etag == answer.headers.end() || etag->second.empty()) {
            return S3Outcome<std::string>::failure(
                makeError(S3ErrorKind::Response, "InvalidResponse", "the answer to UploadPart holds no ETag"));
        }
        return S3Outcome<std::string>::success(etag->second);
    }

    S3Outcome<S3Empty> complete(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                const std::vector<S3CompletedPart>& parts)
    {
        HttpRequest request;
        S3Error error;
        if (!objectRequest(S3Op::CompleteMultipartUpload, "POST", bucket, key, request, error)) return S3Outcome<S3Empty>::failure(error);
        if (uploadId.empty() || parts.empty()) return S3Outcome<S3Empty>::failure(invalid("an upload id and parts are needed"));
        // Equal numbers are refused as well: 1, 2, 2 fails at i = 2.
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].partNumber <= parts[i - 1].partNumber)
                return S3Outcome<S3Empty>::failure(invalid("the parts are not in ascending order"));
        }
        std::string body = s3CompleteDocument(parts);
        request.query = {{"uploadId", uploadId}};
        request.headers.push_back(kXml);
        request.postBody = &body;
        // The store puts all parts together before it answers, so the time allowed grows with
        // their number.
        request.bulkItems = parts.size();
        HttpAnswer answer = perform(request);
        if (!answer.ok) return S3Outcome<S3Empty>::failure(answer.error);
        // S3 may report a failed completion in a 200 answer.
        if (!s3ReadCompleteMultipartUpload(answer.status, answer.body, error)) {
            error.message = scrub(error.message);
            logdebug("S3 CompleteMultipartUpload %s/%s failed: %s: %s", bucket, request.key, error.name, error.message);
            return S3Outcome<S3Empty>::failure(error);
        }
        return S3Outcome<S3Empty>::success(S3Empty());
    }
};

}  // namespace

// The executor is declared last and therefore destroyed first, while this struct still holds the
// session.
struct S3CurlClient::S3CurlClientInternal {
    std::shared_ptr<S3CurlSession> session;
    std::unique_ptr<S3Executor> executor;
};

const char* s3OpName(S3Op op)
{
    // There is no default label, so compilers that check switches can point out an op added to the
    // enum but not here. A value outside the enum gives "?".
    switch (op) {
    case S3Op::ListBuckets: return "ListBuckets";
    case S3Op::ListObjectsV2: return "ListObjectsV2";
    case S3Op::HeadObject: return "HeadObject";
    case S3Op::GetObject: return "GetObject";
    case S3Op::PutObject: return "PutObject";
    case S3Op::DeleteObject: return "DeleteObject";
    case S3Op::DeleteObjects: return "DeleteObjects";
    case S3Op::CreateMultipartUpload: return "CreateMultipartUpload";
    case S3Op::UploadPart: return "UploadPart";
    case S3Op::CompleteMultipartUpload: return "CompleteMultipartUpload";
    case S3Op::AbortMultipartUpload: return "AbortMultipartUpload";
    case S3Op::ListMultipartUploads: return "ListMultipartUploads";
    }
    return "?";
}

// Bad settings do not make this fail; they show up as an Invalid error on the first request.
S3CurlClient::S3CurlClient(const S3ClientConfig& config) : internal(std::make_shared<S3CurlClientInternal>())
{
    internal->session = std::make_shared<S3CurlSession>(config);
    internal->executor.reset(new S3Executor(config.asyncThreads));
}

S3CurlClient::~S3CurlClient()
{
    // Cut transfers in progress short, answer the waiting ones Cancelled.
    internal->session->closing.store(true);
    // With closing already raised, running transfers stop at their next progress call and retry
    // waits end within about 50 ms.
    internal->executor->shutdown();
}

uint64_t S3CurlClient::connectionsMade() const
{
    return internal->session->connections.load();
}

// Sends nothing. The query is left out, as send() adds it to the URL later.
std::string S3CurlClient::requestUrl(const std::string& bucket, const std::string& key) const
{
    return internal->session->url(bucket, s3ObjectKey(key));
}

// Leaves the bucket empty, which makes url() address the service itself, and the method at its
// default GET.
S3Outcome<std::vector<std::string>> S3CurlClient::listBuckets()
{
    typedef S3Outcome<std::vector<std::string>> Outcome;
    HttpRequest request;
    request.op = S3Op::ListBuckets;
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    std::vector<std::string> names;
    S3Error error;
    // A 2xx status is not enough: an answer that the reader rejects becomes a failure too.
    if (!s3ReadListBuckets(answer.status, answer.body, names, error)) return Outcome::failure(error);
    return Outcome::success(std::move(names));
}

S3Outcome<S3ListPage> S3CurlClient::listObjectsV2(const std::string& bucket, const S3ListOptions& options)
{
    typedef S3Outcome<S3ListPage> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    HttpRequest request;
    request.op = S3Op::ListObjectsV2;
    request.bucket = bucket;
    // Selects version 2 of the listing; without it S3 answers in the older format, which has no
    // continuation tokens.
    request.query.emplace_back("list-type", "2");
    // Options left at zero or empty are not sent, so the store's own defaults apply.
    if (options.maxKeys > 0) request.query.emplace_back("max-keys", std::to_string(options.maxKeys));
    if (!options.prefix.empty()) request.query.emplace_back("prefix", options.prefix);
    if (!options.delimiter.empty()) request.query.emplace_back("delimiter", options.delimiter);
    if (!options.continuationToken.empty()) request.query.emplace_back("continuation-token", options.continuationToken);
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    S3ListPage page;
    S3Error error;
    if (!s3ReadListObjectsV2(answer.status, answer.body, page, error)) return Outcome::failure(error);
    return Outcome::success(std::move(page));
}

S3Outcome<S3UploadListPage> S3CurlClient::listMultipartUploads(const std::string& bucket,
                                                               const S3UploadListOptions& options)
{
    typedef S3Outcome<S3UploadListPage> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    HttpRequest request;
    request.op = S3Op::ListMultipartUploads;
    request.bucket = bucket;
    // This name without a value is what asks for open uploads; without it the same GET would list
    // objects.
    request.query.emplace_back("uploads", "");
    if (options.maxUploads > 0) request.query.emplace_back("max-uploads", std::to_string(options.maxUploads));
    if (!options.prefix.empty()) request.query.emplace_back("prefix", options.prefix);
    // The two markers together name the place where the next page starts; S3 ignores an upload id
    // marker that comes without a key marker.
    if (!options.keyMarker.empty()) request.query.emplace_back("key-marker", options.keyMarker);
    if (!options.uploadIdMarker.empty()) request.query.emplace_back("upload-id-marker", options.uploadIdMarker);
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    S3UploadListPage page;
    S3Error error;
    if (!s3ReadListMultipartUploads(answer.status, answer.body, page, error)) return Outcome::failure(error);
    return Outcome::success(std::move(page));
}

S3Outcome<S3ObjectHead> S3CurlClient::headObject(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<S3ObjectHead> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::HeadObject, "HEAD", bucket, key, request, error))
        return Outcome::failure(error);
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    S3ObjectHead head;
    auto length = answer.headers.find("content-length");
    // A missing or unreadable length is an error and not 0, which would pass for an empty object.
    // The ETag, by contrast, may be missing.
    if (length == answer.headers.end() || !readDecimal(length->second, head.contentLength)) {
        return Outcome::failure(
            makeError(S3ErrorKind::Response, "InvalidResponse", "the answer to HeadObject holds no Content-Length"));
    }
    auto etag = answer.headers.find("etag");
    if (etag != answer.headers.end()) head.etag = etag->second;
    return Outcome::success(std::move(head));
}

// Hands the sink each byte of the range once and in order, across retries. For 100..199 the answer
// "bytes 100-199/1000" sets expected to 100; if the connection breaks after 40 bytes, the next try
// asks for 140-199 and must be answered from 140. The result is the number of bytes delivered.
S3Outcome<uint64_t> S3CurlClient::getObjectRange(const std::string& bucket, const std::string& key, uint64_t first,
                                                 uint64_t lastInclusive, const S3BodySink& sink)
{
    typedef S3Outcome<uint64_t> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::GetObject, "GET", bucket, key, request, error))
        return Outcome::failure(error);
    if (lastInclusive < first || !sink) return Outcome::failure(invalid("an empty range or no receiver"));
    // A retry asks only for the bytes not yet handed to the sink.
    uint64_t delivered = 0;
    uint64_t expected = 0;  // known from the first answer's Content-Range
    auto askFrom = [&](uint64_t from) {
        // assign() replaces the whole list, so a retry never carries two Range headers.
        request.headers.assign(1, "Range: bytes=" + std::to_string(from) + "-" + std::to_string(lastInclusive));
    };
    askFrom(first);
    request.check = [&](int status, const std::map<std::string, std::string>& headers) -> std::string {
        // Only the range asked for: a store that ignores Range answers 200
        // with the whole object, which must not pass for the range.
        if (status != 206) return "the store did not answer with the range asked for";
        auto range = headers.find("content-range");
        uint64_t start = 0;
        uint64_t end = 0;
        if (range != headers.end() && range->second.compare(0, 6, "bytes ") == 0) {
            // "100-199/1000" is cut at its dash and slash into 100 and 199. The total after the
            // slash is not read, so a "*" there is accepted.
            std::string spec = range->second.substr(6);
            size_t dash = spec.find('-');
            size_t slash = spec.find('/');
            if (dash != std::string::npos && slash != std::string::npos && dash < slash &&
                readDecimal(spec.substr(0, dash), start) && readDecimal(spec.substr(dash + 1, slash - dash - 1), end) &&
                start == first + delivered && end >= start && end <= lastInclusive &&
                (expected == 0 || end - first + 1 == expected)) {
                // The end may lie before lastInclusive when the object is shorter: "bytes
                // 100-149/150" gives 50. A later try must announce the same end, or the pieces
                // could come from objects of different sizes.
                expected = end - first + 1;
                return std::string();
            }
        }
        return "the store answered another range than the one asked for";
    };
    request.sink = [&](const char* data, size_t size) {
        // More bytes than announced are refused before the sink sees any of this piece. A refusal
        // here or by the sink itself ends as a Local error, which is not retried.
        if (delivered + size > expected) return false;
        delivered += size;
        return sink(data, size);
    };
    request.rewind = [&]() {
        // Asking on would request an empty range. Returning false makes perform() hand back the
        // transport failure, which is accepted below as success.
        if (expected != 0 && delivered == expected) return false;  // all there; the end was cut
        askFrom(first + delivered);
        return true;
    };
    HttpAnswer answer = internal->session->perform(request);
    // A connection that broke after the last expected byte has still delivered the range. Other
    // failures stand.
    if (!answer.ok && !(answer.error.kind == S3ErrorKind::Transport && expected != 0 && delivered == expected))
        return Outcome::failure(answer.error);
    // Without a Content-Length an answer can end early and still look complete to curl; the count
    // shows it.
    if (delivered != expected) {
        return Outcome::failure(
            makeError(S3ErrorKind::Response, "InvalidResponse", "the range answer is shorter than announced"));
    }
    return Outcome::success(delivered);
}

// The file is opened only when the first byte of a success body arrives, or at the end for an
// empty object. A request that fails before that, say with 404, neither creates the file nor
// empties an existing one.
S3Outcome<uint64_t> S3CurlClient::getObjectToFile(const std::string& bucket, const std::string& key,
                                                  const std::string& path)
{
    typedef S3Outcome<uint64_t> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::GetObject, "GET", bucket, key, request, error))
        return Outcome::failure(error);
    FILE* file = nullptr;
    bool openFailed = false;
    uint64_t written = 0;
    auto openFile = [&]() {
        if (!file && !openFailed) {
            // The "e" keeps the file from being inherited by child processes. A failed open is
            // remembered and not tried again.
            file = fopen(path.c_str(), "wbe");
            openFailed = file == nullptr;
        }
        return file != nullptr;
    };
    request.sink = [&](const char* data, size_t size) {
        if (!openFile() || fwrite(data, 1, size, file) != size) return false;
        written += size;
        return true;
    };
    request.rewind = [&]() {
        // The whole object again, from an empty file.
        written = 0;
        // Buffered bytes are flushed before the cut, since they would otherwise reach the file
        // after it. The position then goes back to 0, or the new bytes would start behind a gap.
        // With no file opened yet there is nothing to undo.
        return !file || (fflush(file) == 0 && ftruncate(fileno(file), 0) == 0 && fseeko(file, 0, SEEK_SET) == 0);
    };
    HttpAnswer answer = internal->session->perform(request);
    bool stored = answer.ok && openFile();  // an empty object still gets its file
    bool created = file != nullptr;
    // The last buffered bytes are written here, so a full disk may show only now and must count as
    // a failure.
    if (file && fclose(file) != 0) stored = false;
    if (stored) return Outcome::success(written);
    // Applies also when the path held an older file, whose contents were already lost when it was
    // opened for writing.
    if (created) remove(path.c_str());  // no partial copy passes for the object
    // A failure of the request keeps its own error; local ones, a failed close included, get a
    // message that names the path.
    if (!answer.ok && answer.error.kind != S3ErrorKind::Local) return Outcome::failure(answer.error);
    return Outcome::failure(makeError(S3ErrorKind::Local, "LocalFileError", "cannot write the file " + path));
}

S3Outcome<S3Empty> S3CurlClient::putObjectFromFile(const std::string& bucket, const std::string& key,
                                                   const std::string& path)
{
    typedef S3Outcome<S3Empty> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::PutObject, "PUT", bucket, key, request, error))
        return Outcome::failure(error);
    UploadSource source;
    source.file = fopen(path.c_str(), "rbe");
    struct stat info;
    // Asks the open file and not the path, so the size belongs to the very file that is read.
    // Directories and pipes are refused, as they have no fixed length to announce.
    if (!source.file || fstat(fileno(source.file), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (source.file) fclose(source.file);
        return Outcome::failure(makeError(S3ErrorKind::Local, "LocalFileError", "cannot read the file " + path));
    }
    source.size = static_cast<uint64_t>(info.st_size);
    request.upload = &source;
    request.headers.push_back(kOctetStream);
    HttpAnswer answer = internal->session->perform(request);
    // Only after perform(), since onRead() reads from the file during the transfer.
    fclose(source.file);
    if (!answer.ok) return Outcome::failure(answer.error);
    return Outcome::success(S3Empty());
}

S3Outcome<S3Empty> S3CurlClient::deleteObject(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<S3Empty> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::DeleteObject, "DELETE", bucket, key, request, error))
        return Outcome::failure(error);
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    return Outcome::success(S3Empty());
}

// Success means that the store handled the request; keys it could not delete are listed in the
// result, so callers have to look at that list as well.
S3Outcome<std::vector<S3DeleteFailure>> S3CurlClient::deleteObjects(const std::string& bucket,
                                                                    const std::vector<std::string>& keys, bool quiet)
{
    typedef S3Outcome<std::vector<S3DeleteFailure>> Outcome;
    if (bucket.empty()) return Outcome::failure(invalid("no bucket named"));
    // This is S3's own limit for one request, and longer lists are not split here.
    if (keys.size() > 1000) return Outcome::failure(invalid("at most 1000 keys a request"));
    // With no keys the result is an empty list of failures, and no request is sent.
    if (keys.empty()) return Outcome::success({});
    std::vector<std::string> objectKeys;
    objectKeys.reserve(keys.size());
    for (const std::string& key : keys) {
        objectKeys.push_back(s3ObjectKey(key));
        // One unusable key refuses the whole request before anything is deleted.
        if (objectKeys.back().empty()) return Outcome::failure(invalid("no object key named"));
    }
    std::string body = s3DeleteDocument(objectKeys, quiet);
    HttpRequest request;
    request.op = S3Op::DeleteObjects;
    request.method = "POST";
    request.bucket = bucket;
    request.query = {{"delete", ""}};
    request.headers.push_back(kXml);
    // S3 asks for a checksum of the body on this request. It is taken over the same string that is
    // sent, so body must not change after this line.
    request.headers.push_back("Content-MD5: " + s3Md5Base64(body.data(), body.size()));
    request.postBody = &body;
    request.bulkItems = keys.size();
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    std::vector<S3DeleteFailure> failures;
    S3Error error;
    if (!s3ReadDeleteResult(answer.status, answer.body, failures, error)) return Outcome::failure(error);
    return Outcome::success(std::move(failures));
}

// Returns the id that uploadPartAsync(), completeMultipartUploadAsync() and abortMultipartUpload()
// need. It is sent once, by perform() as well as by curl.
S3Outcome<std::string> S3CurlClient::createMultipartUpload(const std::string& bucket, const std::string& key)
{
    typedef S3Outcome<std::string> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::CreateMultipartUpload, "POST", bucket, key, request, error))
        return Outcome::failure(error);
    request.query = {{"uploads", ""}};
    request.headers.push_back(kOctetStream);  // becomes the object's type
    // A start resent unseen would leave the first upload open on the store.
    request.freshConnection = true;
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    std::string uploadId;
    if (!s3ReadInitiateMultipartUpload(answer.status, answer.body, uploadId, error)) return Outcome::failure(error);
    return Outcome::success(std::move(uploadId));
}

// Returns without waiting for the upload. Bad arguments are reported through done too, never from
// here.
void S3CurlClient::uploadPartAsync(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                   uint32_t partNumber, const SharedBuffer& body, S3PartCallback done)
{
    std::shared_ptr<S3CurlSession> session = internal->session;
    // The task has its own copies of the arguments and a share in the session, so neither the
    // caller's variables nor the client need to outlive it. done runs inside the task.
    internal->executor->post([session, bucket, key, uploadId, partNumber, body, done](bool isCancelled) {
        S3Outcome<std::string> outcome = isCancelled ? S3Outcome<std::string>::failure(cancelled())
                                                     : session->uploadPart(bucket, key, uploadId, partNumber, body);
        if (done) done(outcome);
    });
}

// Expects the parts in ascending order with the ETags from the part uploads. Like the uploads it
// reports only through done, which may be empty.
void S3CurlClient::completeMultipartUploadAsync(const std::string& bucket, const std::string& key,
                                                const std::string& uploadId, const std::vector<S3CompletedPart>& parts,
                                                S3CompleteCallback done)
{
    std::shared_ptr<S3CurlSession> session = internal->session;
    internal->executor->post([session, bucket, key, uploadId, parts, done](bool isCancelled) {
        S3Outcome<S3Empty> outcome =
            isCancelled ? S3Outcome<S3Empty>::failure(cancelled()) : session->complete(bucket, key, uploadId, parts);
        if (done) done(outcome);
    });
}

S3Outcome<S3Empty> S3CurlClient::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                                      const std::string& uploadId)
{
    typedef S3Outcome<S3Empty> Outcome;
    HttpRequest request;
    S3Error error;
    if (!S3CurlSession::objectRequest(S3Op::AbortMultipartUpload, "DELETE", bucket, key, request, error))
        return Outcome::failure(error);
    // The upload id is all that sets this request apart from deleteObject(): S3 would take the
    // same DELETE without it as an order to delete the object.
    if (uploadId.empty()) return Outcome::failure(invalid("no upload id named"));
    request.query = {{"uploadId", uploadId}};
    HttpAnswer answer = internal->session->perform(request);
    if (!answer.ok) return Outcome::failure(answer.error);
    return Outcome::success(S3Empty());
}
