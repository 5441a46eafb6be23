# iterator_bench lists folders of the storage's index through its own
# listing and iterator; its baseline reads the same rows with SQLite directly.
target_link_libraries(iterator_bench PRIVATE taliverde_storage_core SQLite::SQLite3)
