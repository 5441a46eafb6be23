# The cache sweep of the storage plug-in, over its in-memory S3 store.
target_link_libraries(storage_sweep_bench PRIVATE taliverde_storage_core)
