#ifndef __QKBASE_SQLITEROW_H__
#define __QKBASE_SQLITEROW_H__

#include "Base/CharsetEncoding.h"
#include "Base/Defs.h"
#include "Base/SqlDB_Row.h"
#include "Base/SqlDB_Sql.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

struct sqlite3_stmt;
struct SqliteRowFields;

// The current row of a SQLiteRecordset; valid until its next getRow.
class BASE_API SqliteRow : public Public::Base::SqlDB_Row {
public:
    SqliteRow(sqlite3_stmt* statement, Public::Base::CharsetEncoding charset);
    // names: the statement's column names, shared by the rows of one result.
    SqliteRow(sqlite3_stmt* statement, Public::Base::CharsetEncoding charset,
              const std::shared_ptr<std::vector<std::string> >& names);
    // fields: the current row's fields as the result set read them (its
    // batch of rows); the row reads them instead of the statement.
    SqliteRow(sqlite3_stmt* statement, Public::Base::CharsetEncoding charset,
              const std::shared_ptr<std::vector<std::string> >& names, const std::shared_ptr<SqliteRowFields>& fields);
    virtual ~SqliteRow();

    using Public::Base::SqlDB_Row::getNextFiled;

    virtual int getColumnCount();
    virtual void skipNext();
    virtual bool getNextFiled(FiledType& type, std::string& name, void* out, ValueType kind,
                              const std::string& typeName, int size, Public::Base::SQLiteConnectionError* error);
    virtual bool readNextFiled(FiledType& type, void* out, ValueType kind, TargetType target, int size,
                               Public::Base::SQLiteConnectionError* error);

    // This row as "REPLACE INTO table (columns) VALUES (?,...);" with its
    // values bound (NULL as NULL, blobs as blobs). header caches the text for
    // the rows of one table.
    bool outSql(const std::string& table, std::string& header, std::list<Public::Base::SqlDB_Sql>& out);

    // Back to the first field (the result set reuses a row for the next one).
    void rewind() { index = 0; }

private:
    std::shared_ptr<std::vector<std::string> > columnNames;
    std::shared_ptr<SqliteRowFields> fields;
    sqlite3_stmt* stmt;
    Public::Base::CharsetEncoding charset;
    int columnCount;
    int index;
};

#endif
