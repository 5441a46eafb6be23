# sql_cache_bench drives SQLite also directly (its threaded inserts run the
# same code as sql_baseline's, here under libQKBase's allocator hooks).
target_link_libraries(sql_cache_bench PRIVATE sqlite3)
add_dependencies(sql_cache_bench sql_baseline)
