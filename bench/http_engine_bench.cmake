# The engine is run through the test handler of tests/support.
target_link_libraries(http_engine_bench PRIVATE qk_test_support)
