# Baselines of digest_bench: OpenSSL's EVP called directly and zlib's crc32.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(digest_bench PRIVATE OpenSSL::Crypto ZLIB::ZLIB)
