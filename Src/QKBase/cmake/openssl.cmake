# Digests and AES go through OpenSSL's EVP interface, TLS through libssl.
find_package(OpenSSL REQUIRED)
target_link_libraries(QKBase PRIVATE OpenSSL::SSL OpenSSL::Crypto)
