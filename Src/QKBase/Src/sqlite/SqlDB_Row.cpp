/*
 * Reads a row field by field through getNextFiled, naming the wanted C++ type by its typeid
 * string. The helpers here differ in what they hand back: a caller's buffer, a plain Value, or a
 * Value with its name and type.
 */
#include "Base/SqlDB_Row.h"

#include <typeinfo>

namespace Public {
namespace Base {

SqlDB_Row::~SqlDB_Row() {}

const std::string& SqlDB_Row::targetTypeName(TargetType target)
{
    // Indexed by TargetType, so the order must match that enum. A value past the end yields the
    // empty first entry.
    static const std::string names[] = {
        std::string(),
        typeid(Value).name(),
        typeid(std::string).name(),
        typeid(SharedBuffer).name(),
        typeid(float).name(),
        typeid(double).name(),
    };
    const size_t at = static_cast<size_t>(target);
    return at < sizeof(names) / sizeof(names[0]) ? names[at] : names[0];
}

bool SqlDB_Row::readNextFiled(FiledType& type, void* out, ValueType kind, TargetType target, int size,
                              SQLiteConnectionError* error)
{
    std::string name;
    return getNextFiled(type, name, out, kind, targetTypeName(target), size, error);
}

Value SqlDB_Row::nextFiled(SQLiteConnectionError* error)
{
    FiledType type = FiledType_None;
    Value value;
    // The result is ignored: after a failed read only error can tell the caller.
    readNextFiled(type, &value, ValueType_Value, TargetType_Value, static_cast<int>(sizeof(Value)), error);
    return value;
}

SqlDB_Row::FiledInfo SqlDB_Row::nextFiledInfo(SQLiteConnectionError* error)
{
    FiledInfo info;
    if (!getNextFiled(info.type, info.name, &info.value, ValueType_Value, targetTypeName(TargetType_Value),
                      static_cast<int>(sizeof(Value)), error)) {
        // Overrides whatever the failed call left in type, so FiledType_None marks the failure.
        info.type = FiledType_None;
    }
    return info;
}

}  // namespace Base
}  // namespace Public
