# Certificates, peer processes and the framed carrier come from the tests'
# support library.
target_link_libraries(dispatch_bench PRIVATE qk_test_support)
