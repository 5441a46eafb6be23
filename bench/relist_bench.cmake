# relist_bench drives the storage's re-listing over the in-memory S3 store;
# its baseline writes the same rows with SQLite directly.
target_link_libraries(relist_bench PRIVATE taliverde_storage_core SQLite::SQLite3)
