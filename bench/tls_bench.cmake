# Certificates and peer processes come from the tests' support library.
target_link_libraries(tls_bench PRIVATE qk_test_support)
