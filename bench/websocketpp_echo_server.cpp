// The reference echo server of the WebSocket benchmarks: websocketpp on
// standalone asio, one thread, 127.0.0.1 only. Usage: websocketpp_echo_server PORT
#define ASIO_STANDALONE
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdlib>

typedef websocketpp::server<websocketpp::config::asio> EchoServer;

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    EchoServer server;
    // With both log channels cleared, no log output is written while messages are echoed.
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.set_max_message_size(64 * 1024 * 1024);
    server.set_message_handler([&server](websocketpp::connection_hdl hdl, EchoServer::message_ptr msg) {
        // This send() overload reports a failure through ec instead of throwing, so a connection
        // that has already closed does not end run() with an exception. Reusing the opcode keeps
        // text as text and binary as binary.
        websocketpp::lib::error_code ec;
        server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });
    server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), (unsigned short)atoi(argv[1])));
    server.start_accept();
    // Blocks here; the message handler runs on this thread, inside run(), so the captured server
    // outlives its use.
    server.run();
    return 0;
}
