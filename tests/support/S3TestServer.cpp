#include "S3TestServer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

namespace TestSupport {

namespace {

const char kStartScript[] = QK_SOURCE_DIR "/tools/start-swift-s3.sh";
const char kStopScript[] = QK_SOURCE_DIR "/tools/stop-swift-s3.sh";
const char kPython[] = "/usr/bin/python3";  // Debian's, with python3-boto3

// Reads the client's settings from the env file itself, so the secret is
// never on a command line.
const char kBoto3Preamble[] = R"PY(import json, os, sys
import boto3
from botocore.config import Config
_s3env = {}
with open(os.environ["QK_S3_ENV_FILE"]) as _f:
    for _line in _f:
        _name, _sep, _value = _line.rstrip("\n").partition("=")
        if _sep:
            _s3env[_name] = _value
s3 = boto3.client("s3", endpoint_url=_s3env["S3_ENDPOINT"], region_name=_s3env["S3_REGION"],
                  aws_access_key_id=_s3env["S3_ACCESS_KEY"], aws_secret_access_key=_s3env["S3_SECRET_KEY"],
                  verify=_s3env["S3_CA_FILE"],
                  config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3}))
)PY";

std::string envFilePath()
{
    const char* path = getenv("QK_S3_ENV");
    if (path && *path) return path;
    return QK_BINARY_DIR "/s3server/s3server.env";
}

}  // namespace

S3TestServer* S3TestServer::shared()
{
    static std::unique_ptr<S3TestServer> server = []() {
        std::unique_ptr<S3TestServer> made(new S3TestServer());
        if (!made->readEnv(envFilePath())) return std::unique_ptr<S3TestServer>();
        made->running_ = true;
        made->trustCa();
        return made;
    }();
    if (!server) {
        ADD_FAILURE() << "no S3 test server: run the test through ctest (fixture s3server) or start one with "
                         "tools/start-swift-s3.sh and point QK_S3_ENV at its s3server.env";
    }
    return server.get();
}

std::unique_ptr<S3TestServer> S3TestServer::startPrivate(const std::string& dir)
{
    int status = -1;
    std::string output = runCommand(shellQuote(kStartScript) + " " + shellQuote(dir), &status);
    std::unique_ptr<S3TestServer> server(new S3TestServer());
    if (status != 0 || !server->readEnv(dir + "/s3server.env")) {
        ADD_FAILURE() << "the S3 test server did not start in " << dir << ": " << output;
        runCommand(shellQuote(kStopScript) + " " + shellQuote(dir));
        return nullptr;
    }
    server->owned_ = true;
    server->running_ = true;
    return server;
}

S3TestServer::~S3TestServer()
{
    if (owned_ && running_) stop();
}

bool S3TestServer::readEnv(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    info_.endpoint = values["S3_ENDPOINT"];
    info_.host = values["S3_HOST"];
    info_.port = atoi(values["S3_PORT"].c_str());
    info_.region = values["S3_REGION"];
    info_.accessKey = values["S3_ACCESS_KEY"];
    info_.secretKey = values["S3_SECRET_KEY"];
    info_.caFile = values["S3_CA_FILE"];
    info_.dir = values["S3_DIR"];
    envFile_ = path;
    return !info_.endpoint.empty() && info_.port > 0 && !info_.secretKey.empty() && !info_.caFile.empty();
}

void S3TestServer::trustCa() const
{
    setenv("SSL_CERT_FILE", info_.caFile.c_str(), 1);
}

std::string S3TestServer::createBucket(const std::string& hint)
{
    static std::atomic<int> counter{0};
    std::string name;
    for (char c : hint) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            name += static_cast<char>(std::tolower(u));
        else if (!name.empty() && name.back() != '-')
            name += '-';
        if (name.size() >= 30) break;
    }
    if (name.empty() || name.back() == '-') name += "t";
    name += "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int status = -1;
    std::string output = boto3("s3.create_bucket(Bucket=sys.argv[1])\nprint('ok')\n", {name}, &status);
    if (status != 0 || output.find("ok") == std::string::npos) {
        ADD_FAILURE() << "cannot create the bucket " << name << ": " << output;
        return std::string();
    }
    return name;
}

std::string S3TestServer::boto3(const std::string& program, const std::vector<std::string>& args,
                                int* exitStatus) const
{
    TempDir dir;
    std::string script = dir.file("boto3_program.py");
    writeFile(script, std::string(kBoto3Preamble) + program);
    std::string command = "QK_S3_ENV_FILE=" + shellQuote(envFile_) + " " + kPython + " " + shellQuote(script);
    for (const std::string& arg : args) command += " " + shellQuote(arg);
    return runCommand(command, exitStatus);
}

bool S3TestServer::stop()
{
    int status = -1;
    runCommand(shellQuote(kStopScript) + " " + shellQuote(info_.dir), &status);
    running_ = false;
    return status == 0;
}

bool S3TestServer::start()
{
    int status = -1;
    std::string output = runCommand(shellQuote(kStartScript) + " " + shellQuote(info_.dir) + " " +
                                        std::to_string(info_.port),
                                    &status);
    if (status != 0) {
        ADD_FAILURE() << "the S3 test server did not start again: " << output;
        return false;
    }
    running_ = true;
    return readEnv(envFile_);
}

}  // namespace TestSupport
