#ifndef __QKBASE_JSONVALUE_H__
#define __QKBASE_JSONVALUE_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/SharedBuffer.h"
#include "Base/Value.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

struct JsonValueData;
struct JsonValueAccess;

// A handle on one JSON value: null, number, string, bool, array or object.
// Handles have reference semantics: copying or assigning a handle shares the
// same data, and only the constructors that take content make new data.
// Scalars live in a Value, so they convert with Value's own conversions.
//
// Nothing here throws for a wrong kind or a missing key. Lookups that miss
// answer with a null value that no later lookup sees, so writing into such an
// answer is harmless (and lost). Objects keep their members ordered by key,
// byte-wise.
//
// No locks: handles on the same data may be copied and dropped on different
// threads (the count is atomic), but reads and writes of shared data need
// outside locking. A value must not be put inside itself: such a cycle is
// never freed and the writers would not end.
class BASE_API JsonValue {
public:
    enum ValueType {
        nullValue = 0,
        // The Value holds a 32-bit signed or unsigned integer.
        intValue = 1,
        realValue = 2,
        stringValue = 3,
        booleanValue = 4,
        arrayValue = 5,
        objectValue = 6,
    };

    enum CommentPlacement {
        commentBefore = 0,
        commentAfterOnSameLine = 1,
        // On the lines after the value.
        commentAfter = 2,
    };

    enum WriteStyle {
        // Indented text (JsonStyleWriter).
        WriteStyle_Styled = 0,
        // One line, ":" without a blank (JsonFastWriter).
        WriteStyle_Fast = 1,
    };

    typedef std::vector<JsonValue> Array;
    typedef std::map<std::string, JsonValue> Object;

    // New data of that kind holding an empty Value. int, double and bool
    // values made this way write as 0, 0.000000 and false.
    JsonValue(ValueType type = nullValue);
    // Value types int and unsigned int give kind int, double gives double,
    // bool gives bool; everything else (64-bit integers and empty values
    // included) gives kind string.
    JsonValue(const Value& val);
    JsonValue(const std::string& val);
    JsonValue(const char* val);
    // A one-character string.
    JsonValue(char val);
    JsonValue(int val);
    JsonValue(unsigned int val);
    // 64-bit integers become strings of their digits.
    JsonValue(long val);
    JsonValue(unsigned long val);
    JsonValue(double val);
    JsonValue(bool val);
    // New array or object data whose elements share the given handles' data.
    JsonValue(const Array& elements);
    JsonValue(const Object& members);
    JsonValue(const JsonValue& other);
    ~JsonValue();

    // This handle now shares the other's data.
    JsonValue& operator=(const JsonValue& other);

    ValueType type() const;
    operator ValueType() const;

    bool isNull() const;
    bool operator!() const;
    bool isBool() const;
    bool isInt() const;
    bool isIntegral() const;
    bool isDouble() const;
    bool isNumeric() const;
    bool isString() const;
    bool isArray() const;
    bool isObject() const;

    // 0 when equal, negative when this sorts first. Different kinds order
    // by kind; scalars compare by their default Value text, byte-wise (so
    // 10 sorts before 9); arrays and objects by size, then element-wise.
    int compare(const JsonValue& other) const;
    bool operator<(const JsonValue& other) const;
    bool operator<=(const JsonValue& other) const;
    bool operator>=(const JsonValue& other) const;
    bool operator>(const JsonValue& other) const;
    bool operator==(const JsonValue& other) const;
    bool operator!=(const JsonValue& other) const;

    // The scalar. Writing through the non-const forms changes it for every
    // handle sharing the data, but never changes the kind.
    const Value* operator->() const;
    Value* operator->();
    const Value& operator*() const;
    Value& operator*();
    const Value& data() const;
    Value& data();
    operator Value() const;

    // ---- arrays ----

    // Number of array elements; 0 for every other kind (objects included).
    unsigned long size() const;
    bool empty() const;
    bool isValidIndex(unsigned long index) const;
    // Drops the array elements; kind, scalar and object members stay.
    void clear();
    // Arrays and null only: grows with distinct nulls or shrinks to n
    // elements; the kind becomes array.
    void resize(unsigned long n);
    // Arrays and null only: appends a handle sharing v's data and returns
    // the new element. Any other kind is left as it is.
    JsonValue& append(const JsonValue& v);
    JsonValue get(unsigned long index, const JsonValue& fallback) const;
    // A null value when the index is out of range (negative included).
    JsonValue operator[](unsigned long index) const;
    JsonValue operator[](int index) const;
    // Arrays and null only: appends distinct nulls until index is in range,
    // makes the kind array and returns the element. Other kinds, and a
    // negative index, answer with a throw-away null.
    JsonValue& get(unsigned long index);
    JsonValue& operator[](unsigned long index);
    JsonValue& operator[](int index);
    const Array& array() const;
    Array& array();

    // ---- objects ----

    bool has(const std::string& key) const;
    bool isMember(const std::string& key) const;
    JsonValue get(const std::string& key, const JsonValue& fallback) const;
    JsonValue operator[](const std::string& key) const;
    JsonValue operator[](const char* key) const;
    // Objects and null only, non-empty key: the member (added as null when
    // missing); the kind becomes object. Otherwise a throw-away null.
    JsonValue& get(const std::string& key);
    JsonValue& operator[](const std::string& key);
    JsonValue& operator[](const char* key);
    // The removed member, or a new null value when the key is absent.
    JsonValue removeMember(const std::string& key);
    const Object& object() const;
    Object& object();

    // ---- comments ----

    void setComment(const std::string& text, CommentPlacement where);
    bool hasComment(CommentPlacement where) const;
    std::string getComment(CommentPlacement where) const;
    std::map<CommentPlacement, std::string> comments() const;

    // ---- text and files ----

    SharedBuffer toStyledString(WriteStyle style = WriteStyle_Styled) const;
    // Style 0 is the indented text, any other the compact one.
    SharedBuffer toStyledString(int style) const;

    // Parses the text into this value (comments dropped). A null text or a
    // zero length gives code -1 and leaves the value untouched; a syntax
    // error gives code -1 with the reader's formatted messages, and the
    // value may already hold what was parsed before the error.
    ErrorInfo read(const char* text, unsigned long length);
    ErrorInfo read(const SharedBuffer& buffer);
    // A missing, empty or unreadable file gives code -1.
    ErrorInfo readFile(const std::string& path);

private:
    friend struct JsonValueAccess;

    explicit JsonValue(const std::shared_ptr<JsonValueData>& data);

    std::shared_ptr<JsonValueData> data_;
};

// The library's shared null value. Lookups that miss never hand out its data,
// so it stays null.
extern BASE_API const JsonValue emptyValue;

}  // namespace Base
}  // namespace Public

#endif
