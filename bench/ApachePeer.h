/*
 * The constructor builds the whole configuration as one string, writes it into a temporary folder,
 * launches apache2 on it and waits for the port to accept connections. The paths handed out later
 * are derived from that same folder, so they match what the server was told. A failed start throws
 * nothing here: it prints the error log, and the object still exists.
 */
#pragma once
// Apache httpd as a peer of the tests: one process (-X) on 127.0.0.1 in a
// folder of its own with its own configuration, stopped with the object.

#include "SocketPeers.h"
#include "TestSupport.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace BenchSupport {

class ApachePeer {
public:
    struct Options {
        // More modules by name ("proxy", "proxy_http", "http2", ...).
        std::vector<std::string> modules;
        // More lines of the configuration (Protocols, ProxyPass, ...).
        std::string serverLines;
    };

    explicit ApachePeer(const Options& options)
    {
        // The worker runs as nobody: it must reach the served folder.
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir(documentRoot().c_str(), 0755);
        port = TestSupport::freeLoopbackPort();
        std::string conf;
        conf += "ServerRoot " + quoted(dir.path()) + "\n";
        conf += "DefaultRuntimeDir " + quoted(dir.path()) + "\n";
        conf += "PidFile " + quoted(dir.file("httpd.pid")) + "\n";
        conf += "ErrorLog " + quoted(errorLog()) + "\nLogLevel warn\n";
        conf += "Listen 127.0.0.1:" + std::to_string(port) + "\nServerName localhost\n";
        conf += "User nobody\nGroup nogroup\n";
        std::vector<std::string> modules = {"mpm_event", "authz_core", "mime"};
        modules.insert(modules.end(), options.modules.begin(), options.modules.end());
        // One name gives both the module identifier and the file: "proxy_http" becomes
        // proxy_http_module from mod_proxy_http.so. Modules load in list order, so a caller names
        // "proxy" before "proxy_http".
        for (const std::string& name : modules)
            conf += "LoadModule " + name + "_module /usr/lib/apache2/modules/mod_" + name + ".so\n";
        conf += "TypesConfig /etc/mime.types\n";
        conf += "DocumentRoot " + quoted(documentRoot()) + "\n";
        conf += "<Directory " + quoted(documentRoot()) + ">\n  Require all granted\n</Directory>\n";
        // Comes after the LoadModule lines, because httpd rejects a directive whose module is not
        // loaded yet.
        conf += options.serverLines;
        TestSupport::writeFile(dir.file("httpd.conf"), conf);
        process.reset(new TestSupport::PeerProcess({"apache2", "-X", "-f", dir.file("httpd.conf")}));
        if (!TestSupport::waitForTcpListen(port, 10000))
            fprintf(stderr, "apache2 did not start: %s\n", errorLogText().c_str());
    }
    ApachePeer(const ApachePeer&) = delete;
    ApachePeer& operator=(const ApachePeer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    uint16_t listenPort() const { return port; }
    std::string documentRoot() const { return dir.file("www"); }
    std::string errorLog() const { return dir.file("error.log"); }
    // Reads the file anew on each call; a log that cannot be opened gives an empty string.
    std::string errorLogText() const
    {
        std::ifstream in(errorLog());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string quoted(const std::string& path) { return "\"" + path + "\""; }

    // Declared before process, so it is destroyed after it: the folder outlives the process object
    // using it.
    TestSupport::TempDir dir;
    uint16_t port = 0;
    std::unique_ptr<TestSupport::PeerProcess> process;
};

}  // namespace BenchSupport
