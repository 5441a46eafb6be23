#pragma once
// Small helpers shared by the test programs.

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// Runs a shell command line, returns its standard output; exitStatus gets the
// exit status (or -1 when it could not be run).
std::string runCommand(const std::string& commandLine, int* exitStatus = nullptr);

// Runs python3 on the given program text with the argument vector; returns
// standard output. Fails the current test when python3 exits non-zero.
std::string runPython(const std::string& program, const std::vector<std::string>& args = {});

// n pseudo-random bytes, the same for the same seed.
std::string randomBytes(size_t n, uint32_t seed);

// Quotes a string for /bin/sh.
std::string shellQuote(const std::string& text);

// Writes a whole file, reads a whole file.
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);

// A fresh folder below the system temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace TestSupport
