#ifndef __NX_SDK_RESULT_H__
#define __NX_SDK_RESULT_H__

// Results of calls across the plug-in boundary: a value and an error. A
// result that holds a reference-counted value hands that reference to the
// receiver.

namespace nx {
namespace sdk {

class IString;

enum class ErrorCode : int {
    noError = 0,
    networkError = -22,
    unauthorized = -1,
    internalError = -1000,
    invalidParams = -1001,
    notImplemented = -1002,
    otherError = -100,
};

struct Error {
    ErrorCode errorCode = ErrorCode::noError;
    // Owned by the receiver; null when there is no text.
    const IString* errorMessage = nullptr;

    Error() = default;
    Error(ErrorCode code, const IString* message) : errorCode(code), errorMessage(message) {}
    bool isOk() const { return errorCode == ErrorCode::noError; }
};

template <class Value>
struct Result {
    Error error;
    Value value{};

    Result() = default;
    Result(Value v) : value(v) {}
    Result(Error e) : error(e) {}
    bool isOk() const { return error.isOk(); }
};

template <>
struct Result<void> {
    Error error;

    Result() = default;
    Result(Error e) : error(e) {}
    bool isOk() const { return error.isOk(); }
};

// The caller's form of an operation that answers through its first
// parameter: resultOf<V>(object, &I::doX, args...) runs it and returns what
// it answered.
template <class Value, class Object, class Operation, class... Args>
Result<Value> resultOf(Object* object, Operation operation, Args... args)
{
    Result<Value> result;
    (object->*operation)(&result, args...);
    return result;
}

}  // namespace sdk
}  // namespace nx

#endif
