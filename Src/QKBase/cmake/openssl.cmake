# Digests and AES go through OpenSSL's EVP interface.
find_package(OpenSSL REQUIRED)
target_link_libraries(QKBase PRIVATE OpenSSL::Crypto)
