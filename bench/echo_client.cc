// echo_client: the ceiling of the WebSocket stack for the dispatch benchmark. It connects to a
// ws:// URL with Boost.Beast, the library the satellite uses, and sends every text message it
// receives straight back, one at a time, until the server closes the connection.
//
//   echo_client ws://127.0.0.1:PORT/ws
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
  std::string url = argc == 2 ? argv[1] : "";
  const std::string scheme = "ws://";
  size_t host_end = url.find('/', scheme.size());
  size_t colon = url.rfind(':', host_end);
  if (url.rfind(scheme, 0) != 0 || host_end == std::string::npos || colon < scheme.size()) {
    fputs("usage: echo_client ws://HOST:PORT/PATH\n", stderr);
    return 2;
  }
  std::string host = url.substr(scheme.size(), colon - scheme.size());
  std::string port = url.substr(colon + 1, host_end - colon - 1);
  std::string target = url.substr(host_end);
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    websocket::stream<tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), resolver.resolve(host, port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(host + ":" + port, target);
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf);
      ws.text(ws.got_text());
      ws.write(buf.data());
      buf.consume(buf.size());
    }
  } catch (const beast::system_error& e) {
    if (e.code() == websocket::error::closed || e.code() == net::error::eof ||
        e.code() == net::error::connection_reset) {
      return 0;
    }
    fprintf(stderr, "echo_client: %s\n", e.what());
    return 1;
  }
}
