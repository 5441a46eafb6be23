#include "Base/SqlDB_Row.h"

namespace Public {
namespace Base {

SqlDB_Row::~SqlDB_Row() {}

Value SqlDB_Row::nextFiled(SQLiteConnectionError* error)
{
    FiledType type = FiledType_None;
    std::string name;
    Value value;
    getNextFiled(type, name, &value, ValueType_Value, typeid(Value).name(), static_cast<int>(sizeof(Value)), error);
    return value;
}

SqlDB_Row::FiledInfo SqlDB_Row::nextFiledInfo(SQLiteConnectionError* error)
{
    FiledInfo info;
    if (!getNextFiled(info.type, info.name, &info.value, ValueType_Value, typeid(Value).name(),
                      static_cast<int>(sizeof(Value)), error)) {
        info.type = FiledType_None;
    }
    return info;
}

}  // namespace Base
}  // namespace Public
