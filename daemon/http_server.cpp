#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "daemon.hpp"

namespace qord::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 8192;        // request line and headers
constexpr std::size_t kMaxConnections = 128;  // more are closed at once
constexpr std::size_t kMaxStreams = 64;       // event streams: the rest stay for plain requests
constexpr std::size_t kMaxStreamBacklog = 256 * 1024;   // unread events of one stream
constexpr auto kHeadTime = std::chrono::seconds(5);     // to send the request head
constexpr auto kAnswerTime = std::chrono::seconds(10);  // to read the answer
constexpr auto kKeepalive = std::chrono::seconds(15);   // a comment on idle streams
constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kListenerToken = 16;  // + index
constexpr uint64_t kFirstConnection = 1024;

std::string os_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

const char *reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a space in a query. Bad escapes stay as they are.
std::string decode(std::string_view text, bool query) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '%' && k + 2 < text.size()) {
      const int high = hex_digit(text[k + 1]), low = hex_digit(text[k + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        k += 2;
        continue;
      }
    }
    out += query && c == '+' ? ' ' : c;
  }
  return out;
}

bool is_loopback_v4(const std::string &host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback_v6(const std::string &host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

// The Host header names this host: a page of a name that resolves
// elsewhere (DNS rebinding) cannot read ours through the user's browser.
bool local_host_header(std::string_view value) {
  std::string host;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == value.npos) return false;
    host = value.substr(1, close - 1);
    return is_loopback_v6(host);
  }
  host = value.substr(0, value.find(':'));
  return host == "localhost" || is_loopback_v4(host);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string head_of(const Response &response, bool has_length) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  if (has_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += response.cache ? "Cache-Control: max-age=60\r\n" : "Cache-Control: no-store\r\n";
  // Nothing but our own files runs or loads; no framing, no sniffing.
  head +=
      "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
      "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n";
  if (response.status == 405) head += "Allow: GET, HEAD\r\n";
  head += response.stream ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

Endpoint parse_endpoint(const std::string &text) {
  Endpoint endpoint;
  endpoint.text = text;
  if (text.rfind("unix:", 0) == 0) {
    endpoint.unix_socket = true;
    endpoint.path = text.substr(5);
    if (endpoint.path.empty() || endpoint.path.front() != '/')
      throw StartError(text + ": a Unix socket needs an absolute path (unix:/PATH)");
    return endpoint;
  }
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw StartError(text + ": not an address (HOST:PORT, [::1]:PORT or unix:PATH)");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
      throw StartError(text + ": not an address (HOST:PORT, [::1]:PORT or unix:PATH)");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!is_loopback_v4(host) && !is_loopback_v6(host))
    throw StartError(text + ": only loopback addresses (127.0.0.0/8, ::1) or unix:PATH");
  char *end = nullptr;
  errno = 0;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || errno != 0 || number < 0 || number > 65535)
    throw StartError(text + ": not a port number");
  endpoint.host = host;
  endpoint.port = static_cast<int>(number);
  return endpoint;
}

std::string Request::parameter(const std::string &name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto equals = pair.find('=');
    if (decode(pair.substr(0, equals), true) == name)
      return equals == pair.npos ? std::string() : decode(pair.substr(equals + 1), true);
    if (amp == rest.npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

Response error_response(int status, const std::string &text) {
  Response response;
  response.status = status;
  response.body = text + "\n";
  return response;
}

struct Server::Impl {
  struct Listener {
    int fd;
    bool unix_socket;
    std::string unlink_path;
    Handler handler;
    int channel;
  };
  struct Conn {
    int fd = -1;
    std::size_t listener = 0;
    std::string in;
    std::string out;
    std::size_t out_offset = 0;
    bool answered = false;
    bool head_only = false;  // HEAD: the answer without its body
    bool stream = false;
    Clock::time_point deadline;
    Clock::time_point last_write;
  };

  explicit Impl(Log &l) : log(l) {}

  Log &log;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::vector<Listener> listeners;
  std::unordered_map<uint64_t, Conn> conns;
  std::size_t streams = 0;  // of conns
  uint64_t next_id = kFirstConnection;
  std::thread thread;

  std::mutex mu;
  bool stopping = false;
  std::vector<std::function<void()>> tasks;

  void make_loop() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd < 0 || wake_fd < 0) throw StartError(os_error("event loop"));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeToken;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &e);
  }

  static int listen_tcp(const Endpoint &endpoint, int &port) {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw StartError(os_error(endpoint.text));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t size;
    if (v6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(endpoint.port));
      ::inet_pton(AF_INET6, endpoint.host.c_str(), &a->sin6_addr);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      size = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(endpoint.port));
      ::inet_pton(AF_INET, endpoint.host.c_str(), &a->sin_addr);
      size = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      const std::string error = os_error(endpoint.text);
      ::close(fd);
      throw StartError(error);
    }
    size = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return fd;
  }

  void close_conn(uint64_t id) {
    auto found = conns.find(id);
    if (found == conns.end()) return;
    if (found->second.stream) streams--;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, found->second.fd, nullptr);
    ::close(found->second.fd);
    conns.erase(found);
  }

  void watch(uint64_t id, Conn &c) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | (c.out_offset < c.out.size() ? EPOLLOUT : 0u);
    e.data.u64 = id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
  }

  void accept_from(std::size_t index) {
    for (int round = 0; round < 64; ++round) {
      const int fd = ::accept4(listeners[index].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conns.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      const uint64_t id = next_id++;
      Conn c;
      c.fd = fd;
      c.listener = index;
      c.deadline = Clock::now() + kHeadTime;
      c.last_write = Clock::now();
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP;
      e.data.u64 = id;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        continue;
      }
      conns.emplace(id, std::move(c));
    }
  }

  // Parses a whole request head; the answer, or nothing while it is not
  // whole yet.
  std::optional<Response> answer(Conn &c) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHead) return error_response(431, "request head too large");
      return std::nullopt;
    }
    if (end > kMaxHead) return error_response(431, "request head too large");
    std::string_view head(c.in.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == line.npos || last == first || line.substr(last + 1).rfind("HTTP/1.", 0) != 0)
      return error_response(400, "bad request line");
    Request request;
    request.method = std::string(line.substr(0, first));
    c.head_only = request.method == "HEAD";
    const std::string_view target = line.substr(first + 1, last - first - 1);
    if (target.empty() || target.front() != '/') return error_response(400, "bad request target");
    if (target.size() > 2048) return error_response(414, "request target too long");
    std::string host;
    bool has_host = false;
    for (std::size_t at = line_end; at != head.npos && at < head.size();) {
      const auto next = head.find("\r\n", at + 2);
      const std::string_view field =
          head.substr(at + 2, next == head.npos ? head.npos : next - at - 2);
      at = next;
      const auto colon = field.find(':');
      if (colon == field.npos) return error_response(400, "bad header");
      const std::string name = lower(field.substr(0, colon));
      const std::string value = trim(field.substr(colon + 1));
      if (name == "host") {
        if (has_host) return error_response(400, "more than one Host");
        has_host = true;
        host = value;
      } else if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
        return error_response(400, "requests carry no body here");
      }
    }
    const Listener &listener = listeners[c.listener];
    if (!listener.unix_socket && (!has_host || !local_host_header(host)))
      return error_response(403, "this page answers to loopback host names only");
    if (request.method != "GET" && request.method != "HEAD")
      return error_response(405, "read-only: GET and HEAD only");
    const auto question = target.find('?');
    request.path = decode(target.substr(0, question), false);
    if (question != target.npos) request.query = std::string(target.substr(question + 1));
    try {
      return listener.handler(request);
    } catch (const std::exception &error) {
      log.line("web: %s %s: %s", request.method.c_str(), request.path.c_str(), error.what());
      return error_response(500, "internal error");
    }
  }

  // False when the connection is done with.
  bool flush(Conn &c) {
    while (c.out_offset < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_offset, c.out.size() - c.out_offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out_offset += static_cast<std::size_t>(n);
      c.last_write = Clock::now();
    }
    c.out.clear();
    c.out_offset = 0;
    return c.stream || !c.answered;
  }

  void on_readable(uint64_t id, Conn &c) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n == 0) return close_conn(id);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return close_conn(id);
      }
      if (c.answered) continue;  // what follows an answered request is ignored
      c.in.append(chunk, static_cast<std::size_t>(n));
      if (c.in.size() > kMaxHead + 4) break;
    }
    if (c.answered) return;
    auto response = answer(c);
    if (!response) return;
    c.answered = true;
    c.in.clear();
    c.in.shrink_to_fit();
    if (response->stream && streams >= kMaxStreams)
      response = error_response(503, "too many event streams open; try again later");
    c.stream = response->stream && response->status == 200 && !c.head_only;
    c.out = head_of(*response, !response->stream);
    if (!response->stream && !c.head_only) c.out += response->body;
    c.deadline = c.stream ? Clock::time_point::max() : Clock::now() + kAnswerTime;
    if (c.stream) {
      c.out += ": stream\n\n" + response->body;
      streams++;
    }
    if (!flush(c)) return close_conn(id);
    watch(id, c);
  }

  void on_event(uint64_t id, uint32_t events) {
    auto found = conns.find(id);
    if (found == conns.end()) return;
    Conn &c = found->second;
    if ((events & EPOLLOUT) != 0 && !flush(c)) return close_conn(id);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      on_readable(id, c);
      return;
    }
    watch(id, c);
  }

  void send_to_streams(int channel, const std::string &text) {
    std::vector<uint64_t> dead;
    for (auto &[id, c] : conns) {
      if (!c.stream || listeners[c.listener].channel != channel) continue;
      if (c.out.size() - c.out_offset + text.size() > kMaxStreamBacklog) {
        dead.push_back(id);  // it does not read: it may reconnect and start afresh
        continue;
      }
      const bool idle = c.out_offset == c.out.size();
      c.out += text;
      if (!flush(c)) {
        dead.push_back(id);
        continue;
      }
      if (idle) watch(id, c);
    }
    for (uint64_t id : dead) close_conn(id);
  }

  void sweep() {
    const auto now = Clock::now();
    std::vector<uint64_t> dead;
    for (auto &[id, c] : conns)
      if (now > c.deadline) dead.push_back(id);
    for (uint64_t id : dead) close_conn(id);
    for (auto &[id, c] : conns)
      if (c.stream && now - c.last_write > kKeepalive) {
        c.out += ": keepalive\n\n";
        if (!flush(c))
          dead.push_back(id);
        else
          watch(id, c);  // what did not fit goes out when the socket takes it
      }
    for (uint64_t id : dead) close_conn(id);
  }

  void run_tasks() {
    uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(tasks);
    }
    for (auto &task : now) {
      try {
        task();
      } catch (const std::exception &error) {
        log.line("web: %s", error.what());
      }
    }
  }

  void loop() {
    epoll_event events[64];
    auto next_sweep = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      const int n = ::epoll_wait(epoll_fd, events, 64, 1000);
      if (n < 0 && errno != EINTR) {
        log.line("web: epoll_wait: %s", std::strerror(errno));
        break;
      }
      for (int k = 0; k < n; ++k) {
        const uint64_t token = events[k].data.u64;
        if (token == kWakeToken)
          run_tasks();
        else if (token >= kListenerToken && token - kListenerToken < listeners.size())
          accept_from(token - kListenerToken);
        else
          on_event(token, events[k].events);
      }
      if (Clock::now() >= next_sweep) {
        sweep();
        next_sweep = Clock::now() + std::chrono::seconds(1);
      }
    }
    while (!conns.empty()) close_conn(conns.begin()->first);
  }
};

Server::Server(Log &log) : impl_(std::make_unique<Impl>(log)) {
  impl_->make_loop();  // post() may come from another thread at once
}

Server::~Server() {
  stop();
  for (int fd : {impl_->epoll_fd, impl_->wake_fd})
    if (fd >= 0) ::close(fd);
}

int Server::listen(const Endpoint &endpoint, Handler handler, int channel, mode_t mode) {
  int port = 0;
  Impl::Listener listener{-1, endpoint.unix_socket, {}, std::move(handler), channel};
  if (endpoint.unix_socket) {
    listener.fd = listen_unix(endpoint.path, mode);
    listener.unlink_path = endpoint.path;
  } else {
    listener.fd = Impl::listen_tcp(endpoint, port);
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenerToken + impl_->listeners.size();
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, listener.fd, &e);
  impl_->listeners.push_back(std::move(listener));
  return port;
}

void Server::start() {
  impl_->thread = std::thread([this] { impl_->loop(); });
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->tasks.clear();
  }
  if (impl_->wake_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto &listener : impl_->listeners) {
    ::close(listener.fd);
    if (!listener.unlink_path.empty()) ::unlink(listener.unlink_path.c_str());
  }
  impl_->listeners.clear();
}

void Server::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(task));
  }
  const uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

void Server::broadcast(int channel, const std::string &event, const std::string &data) {
  std::string text = "event: " + event + "\n";
  std::size_t start = 0;
  for (;;) {  // a data line per line: a newline in the data cannot end the event
    const auto newline = data.find('\n', start);
    text += "data: " + data.substr(start, newline - start) + "\n";
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  text += "\n";
  impl_->send_to_streams(channel, text);
}

}  // namespace qord::http
