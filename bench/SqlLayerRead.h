#pragma once
// Reading every row the SQL benchmarks write (SqlBenchRows.h) through the
// layer: getRow and the typed getNextFiled, as an application reads them.

#include "Base/SqlDB_Connection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace SqlLayerRead {

// A sum over every field, so nothing read is left unused.
inline int64_t readAllRows(Public::Base::SqlDB_Connection& db)
{
    auto rows = db._query("bench", __LINE__, Public::Base::SqlDB_Sql("select id, name, value from t"), true);
    int64_t sum = 0;
    while (std::shared_ptr<Public::Base::SqlDB_Row> row = rows ? rows->getRow(50) : nullptr) {
        int64_t id = 0;
        std::string name;
        double value = 0;
        row->getNextFiled(id);
        row->getNextFiled(name);
        row->getNextFiled(value);
        sum += id + static_cast<int64_t>(name.size()) + static_cast<int64_t>(value);
    }
    return sum;
}

}  // namespace SqlLayerRead
