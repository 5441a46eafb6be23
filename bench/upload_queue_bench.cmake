# The upload queue of the storage plug-in against the local S3 server.
target_link_libraries(upload_queue_bench PRIVATE taliverde_storage_core)
