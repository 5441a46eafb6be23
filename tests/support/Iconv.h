#pragma once
// In-process conversion through glibc's iconv(3), the reference the code-page
// tests compare against.

#include <iconv.h>

#include <cerrno>
#include <string>

namespace TestSupport {

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (valid()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in`; false when iconv rejects any of it (no partial result).
    bool convert(const std::string& in, std::string& out) {
        out.clear();
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        std::string buf(in.size() * 4 + 16, '\0');
        char* dst = &buf[0];
        size_t dstLeft = buf.size();
        if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
        if (iconv(cd_, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
        buf.resize(buf.size() - dstLeft);
        out.swap(buf);
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace TestSupport
