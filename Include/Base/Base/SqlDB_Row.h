#ifndef __QKBASE_SQLDB_ROW_H__
#define __QKBASE_SQLDB_ROW_H__

#include "Base/Defs.h"
#include "Base/SQLiteConnectionError.h"
#include "Base/SharedBuffer.h"
#include "Base/Value.h"

#include <string>
#include <type_traits>
#include <typeinfo>

namespace Public {
namespace Base {

// One result row, read field by field from left to right; the row keeps the
// index of the next field.
class BASE_API SqlDB_Row {
public:
    // Storage class of the field just read (NULL reads as Blob).
    enum FiledType {
        FiledType_None = 0,
        FiledType_Int = 1,
        FiledType_String = 2,
        FiledType_Blob = 3,
        FiledType_Float = 4,
    };
    // Kind of target a field is read into.
    enum ValueType {
        ValueType_Int = 1,     // an integer of the given byte size
        ValueType_String = 2,  // std::string or SharedBuffer
        ValueType_Float = 4,   // float or double
        ValueType_Value = 5,   // Value
    };
    struct FiledInfo {
        FiledType type = FiledType_None;
        Value value;
        std::string name;
    };

    virtual ~SqlDB_Row();

    virtual int getColumnCount() = 0;
    // The next field as a Value (empty when nothing was read).
    virtual Value nextFiled(SQLiteConnectionError* error = nullptr);
    virtual FiledInfo nextFiledInfo(SQLiteConnectionError* error = nullptr);
    virtual void skipNext() = 0;
    // Reads the next field into *out, whose type typeName and size name;
    // false (code 1) past the last field or for a null out. A field the target
    // cannot take leaves it unchanged; type tells what the field held.
    virtual bool getNextFiled(FiledType& type, std::string& name, void* out, ValueType kind,
                              const std::string& typeName, int size, SQLiteConnectionError* error) = 0;

    // What a typed read writes into, named by the caller's type rather than
    // its type name; Other for a type no conversion writes into by name.
    enum TargetType {
        TargetType_Other = 0,
        TargetType_Value = 1,
        TargetType_String = 2,
        TargetType_Buffer = 3,
        TargetType_Float = 4,
        TargetType_Double = 5,
    };
    // The next field into *out as getNextFiled reads it, without the column's
    // name. This body calls getNextFiled with the target's type name.
    virtual bool readNextFiled(FiledType& type, void* out, ValueType kind, TargetType target, int size,
                               SQLiteConnectionError* error);
    // The type name getNextFiled takes for a target ("" for Other).
    static const std::string& targetTypeName(TargetType target);

    // The next field into out, its kind chosen from its type.
    template <typename T>
    bool getNextFiled(T& out, SQLiteConnectionError* error = nullptr)
    {
        FiledType type = FiledType_None;
        return readNextFiled(type, &out, kindOf<T>(), targetOf<T>(), static_cast<int>(sizeof(T)), error);
    }

private:
    template <typename T>
    static ValueType kindOf()
    {
        if (std::is_same<T, Value>::value) return ValueType_Value;
        if (std::is_floating_point<T>::value) return ValueType_Float;
        if (std::is_integral<T>::value) return ValueType_Int;
        return ValueType_String;
    }
    template <typename T>
    static TargetType targetOf()
    {
        if (std::is_same<T, Value>::value) return TargetType_Value;
        if (std::is_same<T, std::string>::value) return TargetType_String;
        if (std::is_same<T, SharedBuffer>::value) return TargetType_Buffer;
        if (std::is_same<T, float>::value) return TargetType_Float;
        if (std::is_same<T, double>::value) return TargetType_Double;
        return TargetType_Other;
    }
};

}  // namespace Base
}  // namespace Public

#endif
