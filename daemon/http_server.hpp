// A small HTTP/1.1 server for qord's read-only pages: loopback TCP
// addresses and Unix sockets only, GET and HEAD only, one request per
// connection, bounded request heads and bounded time to send one, a bounded
// number of connections, and server-sent event streams fed from its own
// thread. Everything runs on one thread with an event loop; other threads
// hand it work with post().
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qord {

class Log;

namespace http {

// Where a listener binds: "127.0.0.1:PORT" (any 127.0.0.0/8 address),
// "[::1]:PORT", "localhost:PORT" (127.0.0.1) or "unix:PATH". Port 0 picks a
// free one. Anything else throws StartError: these pages are for this host.
struct Endpoint {
  bool unix_socket = false;
  std::string host;  // numeric, for TCP
  int port = 0;
  std::string path;  // for a Unix socket
  std::string text;  // as given
};
Endpoint parse_endpoint(const std::string &text);

struct Request {
  std::string method;  // GET or HEAD
  std::string path;    // decoded, without the query
  std::string query;   // raw, after '?'
  // The value of query parameter `name`, percent-decoded; empty when absent.
  std::string parameter(const std::string &name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  bool cache = false;   // static files may be cached briefly; data never
  bool stream = false;  // a server-sent event stream: stays open for broadcast()
};
Response error_response(int status, const std::string &text);

using Handler = std::function<Response(const Request &)>;

class Server {
 public:
  explicit Server(Log &log);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds `endpoint` (a Unix socket gets `mode`; an existing socket file
  // nobody answers on is replaced) and serves it with `handler`, which runs
  // on the server's thread. Streams opened through this listener belong to
  // `channel`. Returns the TCP port bound (0 for a Unix socket). Throws
  // StartError. Call before start().
  int listen(const Endpoint &endpoint, Handler handler, int channel = 0, mode_t mode = 0600);

  void start();
  // Closes every connection and unlinks the Unix sockets it made.
  void stop();

  // Runs `task` on the server's thread (thread-safe; dropped after stop()).
  void post(std::function<void()> task);
  // Sends one event ("event: NAME\ndata: ...\n\n") to every stream of
  // `channel`. The server's thread only. A stream whose reader falls too far
  // behind is closed.
  void broadcast(int channel, const std::string &event, const std::string &data);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace qord
