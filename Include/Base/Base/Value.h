#ifndef __QKBASE_VALUE_H__
#define __QKBASE_VALUE_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Public {
namespace Base {

// Base of every object a Variant holds. Held objects never change after
// they are made, so holders can share them freely.
class BASE_API variantobj {
public:
    virtual ~variantobj();
    virtual std::shared_ptr<variantobj> clone() = 0;
    virtual std::string typeName() const = 0;
};

// A held object of one type T.
template <typename T>
class BASE_API variantValObj : public variantobj {
public:
    explicit variantValObj(const T& val) : value(val) {}
    explicit variantValObj(T&& val) : value(std::move(val)) {}
    virtual ~variantValObj() {}

    virtual std::shared_ptr<variantobj> clone() { return std::make_shared<variantValObj<T> >(value); }
    virtual std::string typeName() const { return typeid(T).name(); }

    const T& get() const { return value; }

private:
    const T value;
};

// Holder of at most one shared, immutable held object. Copies share it; the
// reference count is atomic, so copies may live in different threads.
class BASE_API Variant {
public:
    Variant();
    Variant(const Variant& other);
    virtual ~Variant();
    Variant& operator=(const Variant& other);

    // The held value when the held object is exactly a variantValObj<T>,
    // otherwise a value-initialised default of T.
    template <typename T>
    const T& get() const {
        static const T defaultValue{};
        const variantobj* obj = content.get();
        if (obj != nullptr && typeid(*obj) == typeid(variantValObj<T>)) {
            return static_cast<const variantValObj<T>*>(obj)->get();
        }
        return defaultValue;
    }

    // Replaces the held object by a new one holding val (one allocation for
    // the object and its count).
    template <typename T>
    void hold(const T& val) {
        content = std::make_shared<variantValObj<T> >(val);
    }
    // The same, the held object taking the contents of val when it is an
    // rvalue (no copy of a text).
    template <typename T>
    void holdMoved(T&& val) {
        typedef typename std::decay<T>::type Held;
        content = std::make_shared<variantValObj<Held> >(std::forward<T>(val));
    }

    void reset();
    bool holds() const;

private:
    std::shared_ptr<variantobj> content;
};

// A small tagged value: text, character, 32/64-bit integer, double, bool or
// pointer, or nothing. Cheap to copy (the held object is shared). Conversions
// never fail: text that does not parse gives zero, false or empty text.
class BASE_API Value {
public:
    // Any 32-bit number can be stored; numbers outside 0..9 behave as empty.
    enum Type : int32_t {
        Type_Empty = 0,
        Type_String = 1,
        Type_Char = 2,
        Type_Int = 3,
        Type_Uint32 = 4,
        Type_Double = 5,
        Type_Bool = 6,
        Type_Int64 = 7,
        Type_Uint64 = 8,
        Type_Pointer = 9,
    };

    Value();
    Value(char val);
    Value(int val);
    // Held zero-extended in 64 bits.
    Value(unsigned int val);
    Value(long val);
    Value(unsigned long val);
    Value(long long val);
    Value(unsigned long long val);
    Value(double val);
    Value(bool val);
    // A null or empty text gives an empty value.
    Value(const char* val);
    Value(const std::string& val);
    // The same, taking val's contents.
    Value(std::string&& val);
    Value(const SharedBuffer& val);
    Value(const void* val);
    template <typename T>
    Value(const T* val) : type_(Type_Empty) {
        _alloc_(static_cast<const void*>(val));
    }
    // Builds a value of the given type from text. A text that does not parse
    // leaves the type set and nothing held: the value is not empty and reads
    // as zero / false / "0".
    Value(const std::string& text, Type type);
    Value(const Value& other);
    ~Value();

    Value& operator=(const Value& other);

    // Holds the pointer itself (never what it points to), type Type_Pointer.
    void _alloc_(const void* ptr);

    Type type() const;
    bool empty() const;
    // The held pointer; null unless a pointer is held. Never dereference it
    // for a value made from text.
    const void* toPointer() const;
    // toString() is non-empty and all decimal digits.
    bool allNumber() const;

    // Only toString and toBuffer read their argument, as a printf format with
    // exactly one conversion; empty means the type's default format.
    int toInt(const std::string& fmt = std::string()) const;
    long long toInt64(const std::string& fmt = std::string()) const;
    unsigned int toUint32(const std::string& fmt = std::string()) const;
    unsigned long long toUint64(const std::string& fmt = std::string()) const;
    float toFloat(const std::string& fmt = std::string()) const;
    bool toBool() const;
    std::string toString(const std::string& fmt = std::string()) const;
    SharedBuffer toBuffer(const std::string& fmt = std::string()) const;

    operator int() const;
    operator long() const;
    operator unsigned int() const;
    operator unsigned long() const;
    operator float() const;
    // Full double precision: a held double as it is, text through strtod.
    operator double() const;
    operator bool() const;
    operator std::string() const;
    operator SharedBuffer() const;

    // Compare the default-format texts byte by byte (no numeric comparison).
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const;
    bool operator<(const Value& other) const;
    bool operator<=(const Value& other) const;
    bool operator>(const Value& other) const;
    bool operator>=(const Value& other) const;

private:
    // Reads a held text in place, without the copy toString makes.
    friend struct ValueText;

    double toDouble() const;
    int compare(const Value& other) const;

    Variant value_;
    Type type_;
};

}  // namespace Base
}  // namespace Public

#endif
