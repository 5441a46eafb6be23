/*
 * Translates between S3's XML documents and the client's structures. Each s3Read function parses
 * the body into a local Answer, has expectRoot turn a bad or <Error> document into an S3Error,
 * then walks the children with firstElement and nextElement. The nodes point into that Answer, so
 * values are copied out as strings before it goes out of scope. The two document builders work the
 * other way, joining strings and escaping the values that come from outside.
 */
#include "s3/S3Xml.h"

#include "s3/S3Text.h"

#include "Base/XML.h"

#include <rapidxml/rapidxml.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

typedef rapidxml::xml_node<char> Node;

const char kS3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";

// S3 answers nest a few levels; RapidXML recurses once a level, so a hostile
// answer must not reach it nested deeper than this.
const int kMaxAnswerDepth = 64;

// Drops a namespace prefix: "s3:Key" gives "Key", and a name without a colon comes back whole.
std::string localName(const Node* node)
{
    std::string name(node->name(), node->name_size());
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Without a name the first element of any name is taken, which is how Answer finds the root. Text
// nodes, such as the line breaks between elements, are skipped.
const Node* firstElement(const Node* parent, const char* name = nullptr)
{
    for (const Node* child = parent->first_node(); child; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        if (!name || localName(child) == name) return child;
    }
    return nullptr;
}

const Node* nextElement(const Node* node, const char* name)
{
    for (const Node* sibling = node->next_sibling(); sibling; sibling = sibling->next_sibling()) {
        if (sibling->type() == rapidxml::node_element && localName(sibling) == name) return sibling;
    }
    return nullptr;
}

// A missing element and an empty one both read as "". A reader that must tell them apart looks the
// element up with firstElement first, as the listings do for Key.
std::string text(const Node* node)
{
    return node ? std::string(node->value(), node->value_size()) : std::string();
}

std::string childText(const Node* parent, const char* name)
{
    return text(firstElement(parent, name));
}

bool readUnsigned(const std::string& digits, uint64_t& value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot be
    // taken.
    if (digits.empty() || digits.size() > 20) return false;
    for (char c : digits) {
        // strtoull itself would accept leading blanks and a sign, and would turn "-1" into a huge
        // size, so anything but digits is refused before it runs.
        if (c < '0' || c > '9') return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // must not linger. 18446744073709551616 passes the length check and is caught here.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

S3Error responseError(const std::string& message)
{
    S3Error error;
    error.kind = S3ErrorKind::Response;
    error.name = "InvalidResponse";
    error.message = message;
    return error;
}

std::string statusName(int status)
{
    switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 411: return "LengthRequired";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "HttpError";
    }
}

// A parsed answer. RapidXML parses in place, so the document keeps its own
// zero-terminated copy of the body.
class Answer {
public:
    explicit Answer(const std::string& body) : buffer_(body.begin(), body.end())
    {
        buffer_.push_back('\0');
        if (!Public::Base::xmlMarkupAcceptable(buffer_.data(), kMaxAnswerDepth)) {
            problem_ = "the answer is not well-formed XML or nested too deeply";
            return;
        }
        try {
            // With no flags set RapidXML keeps blanks around text, so a key that ends in a space
            // reads back unchanged.
            document_.parse<0>(buffer_.data());
            root_ = firstElement(&document_);
            if (!root_) problem_ = "the answer has no XML root element";
        } catch (const rapidxml::parse_error& e) {
            problem_ = std::string("the answer is not well-formed XML: ") + e.what();
            root_ = nullptr;
        }
    }

    const Node* root() const { return root_; }
    const std::string& problem() const { return problem_; }

private:
    // Names and values of the parsed nodes point into this buffer, so it must not grow or change
    // once parse has run.
    std::vector<char> buffer_;
    rapidxml::xml_document<char> document_;
    const Node* root_ = nullptr;
    std::string problem_;
};

// Checks the root of a success answer; fills error when it is an <Error>
// document, not XML or not the expected root (matched as a prefix of the
// local name: some stores answer "...Response" for "...Result").
const Node* expectRoot(const Answer& answer, int status, const char* expected, S3Error& error)
{
    if (!answer.root()) {
        error = responseError(answer.problem());
        return nullptr;
    }
    std::string name = localName(answer.root());
    if (name == "Error") {
        error.kind = S3ErrorKind::Http;
        error.httpStatus = status;
        error.name = childText(answer.root(), "Code");
        error.message = childText(answer.root(), "Message");
        // The status may well be 200 here, which would give no useful name, so a missing <Code>
        // gets a fixed one instead of statusName's.
        if (error.name.empty()) error.name = "InternalError";
        return nullptr;
    }
    // Just the first strlen(expected) characters are compared: "CompleteMultipartUpload" accepts
    // "CompleteMultipartUploadResult", while a name shorter than the expected one never matches.
    if (name.compare(0, strlen(expected), expected) != 0) {
        error = responseError("unexpected answer <" + name + ">, wanted <" + expected + ">");
        return nullptr;
    }
    return answer.root();
}

}  // namespace

// Name and message fall back separately. An empty body with status 404 gives "NotFound" and "HTTP
// status 404"; an <Error> with a <Code> but no <Message> keeps its code and gets the status text.
S3Error s3ErrorFromAnswer(int httpStatus, const std::string& body)
{
    S3Error error;
    error.kind = S3ErrorKind::Http;
    error.httpStatus = httpStatus;
    if (!body.empty()) {
        Answer answer(body);
        if (answer.root() && localName(answer.root()) == "Error") {
            error.name = childText(answer.root(), "Code");
            error.message = childText(answer.root(), "Message");
        }
    }
    if (error.name.empty()) error.name = statusName(httpStatus);
    if (error.message.empty()) error.message = "HTTP status " + std::to_string(httpStatus);
    return error;
}

bool s3ReadListBuckets(int httpStatus, const std::string& body, std::vector<std::string>& names, S3Error& error)
{
    Answer answer(body);
    const Node* root = expectRoot(answer, httpStatus, "ListAllMyBucketsResult", error);
    if (!root) return false;
    // Cleared once the root is accepted, so a failed answer leaves the caller's list as it was.
    names.clear();
    const Node* buckets = firstElement(root, "Buckets");
    if (!buckets) return true;
    for (const Node* bucket = firstElement(buckets, "Bucket"); bucket; bucket = nextElement(bucket, "Bucket")) {
        names.push_back(childText(bucket, "Name"));
    }
    return true;
}

// The page is reset after the root check and filled as the items are read. A bad item returns
// false with the earlier objects still in it, so the page counts only when the result is true.
bool s3ReadListObjectsV2(int httpStatus, const std::string& body, S3ListPage& page, S3Error& error)
{
    Answer answer(body);
    const Node* root = expectRoot(answer, httpStatus, "ListBucketResult", error);
    if (!root) return false;
    page = S3ListPage();
    for (const Node* item = firstElement(root, "Contents"); item; item = nextElement(item, "Contents")) {
        ObjectInfo object;
        const Node* key = firstElement(item, "Key");
        // Without a readable size the whole page fails, rather than listing the object with a
        // wrong length. An absent or empty <Size> fails in readUnsigned.
        if (!key || !readUnsigned(childText(item, "Size"), object.size)) {
            error = responseError("a listed object lacks its key or size");
            return false;
        }
        object.key = text(key);
        page.objects.push_back(std::move(object));
    }
    for (const Node* item = firstElement(root, "CommonPrefixes"); item; item = nextElement(item, "CommonPrefixes")) {
        page.commonPrefixes.push_back(childText(item, "Prefix"));
    }
    // An absent element reads as "", so the listing then counts as complete.
    page.truncated = childText(root, "IsTruncated") == "true";
    page.nextToken = childText(root, "NextContinuationToken");
    return true;
}

bool s3ReadListMultipartUploads(int httpStatus, const std::string& body, S3UploadListPage& page, S3Error& error)
{
    Answer answer(body);
    const Node* root = expectRoot(answer, httpStatus, "ListMultipartUploadsResult", error);
    if (!root) return false;
    page = S3UploadListPage();
    for (const Node* item = firstElement(root, "Upload"); item; item = nextElement(item, "Upload")) {
        S3OpenUpload upload;
        const Node* key = firstElement(item, "Key");
        upload.uploadId = childText(item, "UploadId");
        // The id is what a later abort names, so an empty one is refused just like a missing one.
        // For the key, only a missing element is refused.
        if (!key || upload.uploadId.empty()) {
            error = responseError("a listed upload lacks its key or upload id");
            return false;
        }
        upload.key = text(key);
        page.uploads.push_back(std::move(upload));
    }
    page.truncated = childText(root, "IsTruncated") == "true";
    page.nextKeyMarker = childText(root, "NextKeyMarker");
    // Goes together with nextKeyMarker: S3UploadItem::abortLeftoverUploads hands both back to ask
    // for the following page, and stops when the key marker is empty.
    page.nextUploadIdMarker = childText(root, "NextUploadIdMarker");
    return true;
}

bool s3ReadInitiateMultipartUpload(int httpStatus, const std::string& body, std::string& uploadId, S3Error& error)
{
    Answer answer(body);
    const Node* root = expectRoot(answer, httpStatus, "InitiateMultipartUploadResult", error);
    if (!root) return false;
    uploadId = childText(root, "UploadId");
    // S3UploadItem takes an empty id to mean that there is no upload to abort, so it must not pass
    // as a success. The Response kind makes its answerMayBeLost count the upload as possibly open.
    if (uploadId.empty()) {
        error = responseError("the answer holds no upload id");
        return false;
    }
    return true;
}

// Nothing is read from the answer beyond its root: an <Error> root fails even with status 200, and
// a matching root is the whole proof of success.
bool s3ReadCompleteMultipartUpload(int httpStatus, const std::string& body, S3Error& error)
{
    Answer answer(body);
    return expectRoot(answer, httpStatus, "CompleteMultipartUpload", error) != nullptr;
}

// True means that the answer was read, not that all keys were deleted: keys the store refused are
// in failures. These <Error> elements are children of the root, unlike the <Error> root that
// expectRoot turns into a failure.
bool s3ReadDeleteResult(int httpStatus, const std::string& body, std::vector<S3DeleteFailure>& failures,
                        S3Error& error)
{
    Answer answer(body);
    const Node* root = expectRoot(answer, httpStatus, "DeleteResult", error);
    if (!root) return false;
    failures.clear();
    for (const Node* item = firstElement(root, "Error"); item; item = nextElement(item, "Error")) {
        S3DeleteFailure failure;
        failure.key = childText(item, "Key");
        failure.code = childText(item, "Code");
        failure.message = childText(item, "Message");
        failures.push_back(std::move(failure));
    }
    return true;
}

std::string s3DeleteDocument(const std::vector<std::string>& keys, bool quiet)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"";
    xml += kS3Namespace;
    xml += "\">";
    if (quiet) xml += "<Quiet>true</Quiet>";
    for (const std::string& key : keys) {
        xml += "<Object><Key>";
        // A key such as "a&b" would break the document unescaped; it goes in as "a&amp;b". A
        // leading "/" is not dropped here.
        xml += s3XmlEscape(key);
        xml += "</Key></Object>";
    }
    xml += "</Delete>";
    return xml;
}

// Parts are written in the order given, and S3 wants them by ascending part number, so the caller
// sorts first, as S3UploadItem::completeIfDone does.
std::string s3CompleteDocument(const std::vector<S3CompletedPart>& parts)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload xmlns=\"";
    xml += kS3Namespace;
    xml += "\">";
    for (const S3CompletedPart& part : parts) {
        xml += "<Part><PartNumber>";
        xml += std::to_string(part.partNumber);
        xml += "</PartNumber><ETag>";
        // S3 ETags usually carry their own double quotes, which go in as &quot; and reach the
        // store as part of the value.
        xml += s3XmlEscape(part.etag);
        xml += "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    return xml;
}
