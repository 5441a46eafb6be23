# sql_bench measures the SQL layer; sql_baseline does the same work with
# SQLite alone and must not load libQKBase (SQLite keeps its own allocator).
target_link_libraries(sql_bench PRIVATE sqlite3)
add_executable(sql_baseline ${CMAKE_CURRENT_SOURCE_DIR}/sql_baseline.cpp)
target_link_libraries(sql_baseline PRIVATE sqlite3 benchmark::benchmark_main)
set_target_properties(sql_baseline PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(sql_bench sql_baseline)
