# The SQL layer runs on SQLite.
find_package(SQLite3 REQUIRED)
target_link_libraries(QKBase PRIVATE SQLite::SQLite3)
