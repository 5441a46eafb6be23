# Device closes of the storage plug-in over an in-memory S3 store.
target_link_libraries(upload_list_bench PRIVATE taliverde_storage_core)
