#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace TestSupport {

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return out;
}

std::string runCommand(const std::string& commandLine, int* exitStatus)
{
    std::string output;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        if (exitStatus) *exitStatus = -1;
        return output;
    }
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    int status = pclose(pipe);
    if (exitStatus) *exitStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string sqliteQuery(const std::string& db, const std::string& sql, bool readOnly, int* exitStatus)
{
    int status = -1;
    const std::string out = runCommand(std::string("sqlite3 ") + (readOnly ? "-readonly " : "") + shellQuote(db) +
                                           " " + shellQuote(sql) + " 2>&1",
                                       &status);
    if (exitStatus) {
        *exitStatus = status;
    } else {
        EXPECT_EQ(status, 0) << "sqlite3 " << db << " " << sql << ": " << out;
    }
    return out;
}

std::string sha256sumOf(const std::string& path) { return runCommand("sha256sum " + shellQuote(path)).substr(0, 64); }

std::string runPython(const std::string& program, const std::vector<std::string>& args)
{
    TempDir dir;
    std::string script = dir.file("program.py");
    writeFile(script, program);
    std::string commandLine = "python3 " + shellQuote(script);
    for (const auto& arg : args) commandLine += " " + shellQuote(arg);
    int status = 0;
    std::string output = runCommand(commandLine, &status);
    EXPECT_EQ(status, 0) << "python3 failed: " << commandLine;
    return output;
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qktest.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir()
{
    if (!path_.empty()) runCommand("rm -rf " + shellQuote(path_));
}

}  // namespace TestSupport
