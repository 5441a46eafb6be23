# SqlBenchRows.h makes its source databases with SQLite directly.
target_link_libraries(sql_io_bench PRIVATE sqlite3)
