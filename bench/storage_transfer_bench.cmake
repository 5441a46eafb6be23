# The storage plug-in is loaded as the server loads it, through PluginHost;
# the S3 server is started from the source tree's tools.
target_link_libraries(storage_transfer_bench PRIVATE vmshost_support taliverde_s3client)
target_compile_definitions(storage_transfer_bench PRIVATE QK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
