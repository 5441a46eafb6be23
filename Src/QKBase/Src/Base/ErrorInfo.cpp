/*
 * Holds a result code with its message, and supplies a default UTF-8 text when the caller gives
 * none. The texts come from a table of code and ANSI string pairs, converted once into a map that
 * the constructor searches. Methods that read or write the two fields take the one process-wide
 * lock, which is not recursive, so none of them may call another locking method while holding it.
 */
#include "Base/ErrorInfo.h"
#include "Base/StringEx.h"

#include <map>
#include <mutex>

namespace Public {
namespace Base {

namespace {

// One lock for every ErrorInfo in the process. std::mutex is constant-
// initialised, so results built by other static initialisers can use it.
std::mutex gErrorMutex;

struct ErrorItemInfo {
    ErrorCode code;
    const char* ansiText;
};

const ErrorItemInfo kErrorItemInfos[] = {
#define QK_ERROR_TEXT(code, ansi) {static_cast<ErrorCode>(code), ansi},
#include "ErrorInfoTexts.inc"
#undef QK_ERROR_TEXT
};

const char kUnknownErrorAnsi[] = QK_UNKNOWN_ERROR_TEXT;

typedef std::map<ErrorCode, std::string> ErrorItemInfosMap;

ErrorItemInfosMap buildErrorItemInfosMap() {
    ErrorItemInfosMap items;
    // emplace() keeps the first text if a code is listed twice.
    for (const ErrorItemInfo& item : kErrorItemInfos)
        items.emplace(item.code, SystemAnsicTo::_system_ansic_to_utf8(item.ansiText));
    return items;
}

// Built on first use, so a result made by another file's static initialiser
// still finds its text; read-only afterwards.
const ErrorItemInfosMap& errorItemInfos() {
    static const ErrorItemInfosMap sErrorItemInfosMap = buildErrorItemInfosMap();
    return sErrorItemInfosMap;
}

// Builds the table when the library is loaded.
const bool sErrorItemInfosBuilt = !errorItemInfos().empty();

}  // namespace

ErrorInfo::ErrorInfo(ErrorCode code, const std::string& message) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    code_ = code;
    message_ = message;
    // An empty message asks for the standard text; a code missing from the table gets the
    // unknown-error text.
    if (message_.empty()) {
        const ErrorItemInfosMap& items = errorItemInfos();
        const ErrorItemInfosMap::const_iterator it = items.find(code_);
        if (it != items.end())
            message_ = it->second;
        else
            message_ = SystemAnsicTo::_system_ansic_to_utf8(kUnknownErrorAnsi);
    }
}

ErrorInfo::ErrorInfo(const ErrorInfo& other) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    // Copied in the body, not in an initialiser list, so that other is read under the lock.
    code_ = other.code_;
    message_ = other.message_;
}

ErrorInfo::~ErrorInfo() {}

ErrorInfo& ErrorInfo::operator=(const ErrorInfo& other) {
    if (this == &other)
        return *this;
    // One lock covers both objects, so a = b and b = a on two threads cannot deadlock.
    std::lock_guard<std::mutex> lock(gErrorMutex);
    code_ = other.code_;
    message_ = other.message_;
    return *this;
}

// Compares codes alone; two results with different messages can be equal.
bool ErrorInfo::operator==(const ErrorInfo& other) const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_ == other.code_;
}

bool ErrorInfo::operator!=(const ErrorInfo& other) const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_ != other.code_;
}

bool ErrorInfo::error() const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_ != Error_Code_Success;
}

// True means failure, the same as error(), so "if (result)" enters the error branch.
ErrorInfo::operator bool() const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_ != Error_Code_Success;
}

bool ErrorInfo::operator!() const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_ == Error_Code_Success;
}

std::string ErrorInfo::errorMessage() const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return message_;
}

ErrorCode ErrorInfo::errorCode() const {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return code_;
}

void ErrorInfo::setErrorMessage(const std::string& message) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    message_ = message;
}

// Leaves the message as it was; the table is consulted only in the constructor.
void ErrorInfo::setErrorCode(ErrorCode code) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    code_ = code;
}

// Reads no system error state: the result is Error_Code_Fail with its default text.
ErrorInfo ErrorInfo::getLastError() {
    return ErrorInfo(Error_Code_Fail, std::string());
}

}  // namespace Base
}  // namespace Public

std::string SystemAnsicTo::_system_ansic_to_utf8(const char* ansi) {
    if (ansi == nullptr)
        return std::string();
    return Public::Base::StringEx::ansi2utf8(ansi);
}
