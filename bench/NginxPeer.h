#pragma once
// nginx as the benchmarks' reference peer, in a folder of its own with its
// own configuration, stopped with the object.

#include "SocketPeers.h"
#include "TestSupport.h"
#include "TlsTestCA.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace BenchSupport {

class NginxPeer {
public:
    struct Options {
        // A master with two workers on cores 0 and 1; or one process.
        bool singleProcess = false;
        int workerConnections = 4096;
        int rlimitNofile = 0;  // 0: nginx's default
        // Every interface (in a network namespace of the bench's own), not
        // only 127.0.0.1.
        bool anyAddress = false;
        int backlog = 0;  // 0: nginx's default
        bool plain = true;
        // A TLS port with the test CA's leaf for localhost.
        bool tls = false;
        std::string httpLines;    // more lines of the http block
        std::string serverLines;  // the server block's root and locations
    };

    // One process proxying every request to 127.0.0.1:upstreamPort as the
    // usual WebSocket configuration does: HTTP/1.1, "Upgrade" passed on,
    // "Connection: upgrade" set (on ordinary requests too).
    static Options webSocketProxy(uint16_t upstreamPort)
    {
        Options options;
        options.singleProcess = true;
        options.serverLines = "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstreamPort) +
                              ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                              "      proxy_set_header Connection \"upgrade\";\n    }\n";
        return options;
    }

    explicit NginxPeer(const Options& options)
    {
        if (options.plain) port = TestSupport::freeLoopbackPort();
        if (options.tls) tlsPort = TestSupport::freeLoopbackPort();
        std::string conf = "daemon off;\n";
        conf += options.singleProcess ? "master_process off;\nworker_processes 1;\n"
                                      : "master_process on;\nuser root;\nworker_processes 2;\nworker_cpu_affinity 01 10;\n";
        if (options.rlimitNofile > 0) conf += "worker_rlimit_nofile " + std::to_string(options.rlimitNofile) + ";\n";
        conf += "pid " + dir.file("nginx.pid") + ";\nerror_log " + dir.file("error.log") + ";\n";
        conf += "events { worker_connections " + std::to_string(options.workerConnections) + "; }\n";
        conf += "http {\n  access_log off;\n  sendfile on;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + temp + "_temp_path " + dir.file(temp) + ";\n";
        conf += options.httpLines;
        conf += "  server {\n";
        const std::string address = options.anyAddress ? "" : "127.0.0.1:";
        const std::string backlog = options.backlog > 0 ? " backlog=" + std::to_string(options.backlog) : "";
        if (options.plain) conf += "    listen " + address + std::to_string(port) + backlog + ";\n";
        if (options.tls) {
            TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
            conf += "    listen " + address + std::to_string(tlsPort) + " ssl" + backlog + ";\n";
            conf += "    ssl_certificate " + ca.file("localhost.pem") + ";\n";
            conf += "    ssl_certificate_key " + ca.file("leaf.key") + ";\n";
        }
        conf += options.serverLines;
        conf += "  }\n}\n";
        TestSupport::writeFile(dir.file("nginx.conf"), conf);
        process.reset(new TestSupport::PeerProcess({"nginx", "-p", dir.path(), "-c", dir.file("nginx.conf")}));
        if (!TestSupport::waitForTcpListen(options.plain ? port : tlsPort, 10000)) fprintf(stderr, "nginx did not start\n");
    }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string tlsUrl(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(tlsPort) + path;
    }
    uint16_t listenPort() const { return port; }
    uint16_t tlsListenPort() const { return tlsPort; }
    // The master (with workers) or the one process.
    pid_t master() const { return process->pid(); }

private:
    TestSupport::TempDir dir;
    uint16_t port = 0;
    uint16_t tlsPort = 0;
    std::unique_ptr<TestSupport::PeerProcess> process;
};

}  // namespace BenchSupport
