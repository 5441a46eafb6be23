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

// Runs sql on an SQLite database with the sqlite3 program (read only unless
// readOnly is false); returns its output, errors included. Without
// exitStatus a non-zero exit fails the current test; with it the caller
// judges the status.
std::string sqliteQuery(const std::string& db, const std::string& sql, bool readOnly = true,
                        int* exitStatus = nullptr);

// The SHA-256 of a file as sha256sum prints it (64 hex digits).
std::string sha256sumOf(const std::string& path);

// n pseudo-random bytes, the same for the same seed.
std::string randomBytes(size_t n, uint32_t seed);

// Quotes a string for /bin/sh.
std::string shellQuote(const std::string& text);

// Lower-case hex of bytes, two digits a byte, nothing between; and back
// (pairs of hex digits to bytes).
std::string hexOf(const std::string& bytes);
std::string fromHex(const std::string& hex);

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
