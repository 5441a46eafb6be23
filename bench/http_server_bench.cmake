# Peers and helpers of tests/support (free ports, commands, folders).
target_link_libraries(http_server_bench PRIVATE qk_test_support)
