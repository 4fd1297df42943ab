// qord's status page and metrics: served on loopback addresses only, read
// only, showing what everyone may read; scraped by a real Prometheus and
// shown in a real headless Chromium, each started by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "browser.hpp"
#include "daemon_process.hpp"
#include "unix_socket.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qortest::DaemonProcess;

// What a test's qord serves, found in its log.
struct WebPorts {
  // Zero means the port was not found in the log, so tests assert a port above 0 before they use
  // it.
  int page = 0;
  int metrics = 0;
};

// The tests ask for port 0, so the port the kernel picked is known only from the log. Reads the
// log up to 500 times, 10 ms apart, about 5 s in all. A server that logs no matching line leaves
// its port at 0.
WebPorts web_ports(const DaemonProcess &daemon) {
  const std::regex page("status page on http://127\\.0\\.0\\.1:([0-9]+)/");
  const std::regex metrics("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
  WebPorts ports;
  for (int k = 0; k < 500; ++k) {
    const std::string log = daemon.log_text();
    std::smatch found;
    if (std::regex_search(log, found, page)) ports.page = std::stoi(found[1]);
    if (std::regex_search(log, found, metrics)) ports.metrics = std::stoi(found[1]);
    // Looked for in the same snapshot the ports were searched in, so port lines logged ahead of
    // "serving" have been taken by the time the loop ends.
    if (log.find("serving") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return ports;
}

// Sends `request` as it is and returns all the server answers until it
// closes (`patience` at most).
std::string exchange(int fd, const std::string &request,
                     std::chrono::milliseconds patience = 5000ms) {
  (void)!::write(fd, request.data(), request.size());
  // Takes over `fd`, which is closed before the return: a caller must neither use nor close it
  // afterwards.
  std::string answer;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    // A quiet 100 ms or an interrupted poll goes back to the deadline check, so a silent server
    // costs `patience` plus about one such slice.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // 0 is the server's close, a negative value an error such as a reset. Both end the exchange
    // and keep what arrived before.
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A failed connect gives an empty string, just as a server that closes without answering does.
// `status_of` turns either into 0, which matches no expected status.
std::string tcp_exchange(int port, const std::string &request,
                         std::chrono::milliseconds patience = 5000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  return exchange(fd, request, patience);
}

std::string unix_exchange(const std::string &path, const std::string &request) {
  const int fd = qortest::connect_unix(path);
  if (fd < 0) return {};
  return exchange(fd, request);
}

// "Connection: close" matters for servers that would keep the connection open, such as Prometheus:
// `exchange` returns only when the other side closes or its patience runs out.
std::string get(int port, const std::string &target) {
  return tcp_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The head ends at the first blank line, and 4 is the length of that "\r\n\r\n". An answer without
// one gives an empty body, so a caller can't tell a lost answer from an empty one by this alone.
std::string body_of(const std::string &answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 404 Not Found" the digits start at offset 9 and
// atoi stops at the space after them: 404. Anything too short to hold them gives 0.
int status_of(const std::string &answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// A free loopback port, as far as can be known before it is bound again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then writes
  // the choice back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Works byte by byte: "qor:/a" becomes "qor%3A%2Fa". The unsigned type keeps bytes above 127 in
// the range isalnum accepts and makes them print as two hex digits.
std::string percent_encoded(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing null.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// Where the test artifacts (screenshots) are kept: under the build folder.
std::string artifact(const std::string &name) {
  // Does nothing when the folder is already there, so each call may make sure of it.
  std::filesystem::create_directories(QOR_ARTIFACT_DIR);
  return std::string(QOR_ARTIFACT_DIR) + "/" + name;
}

// A service whose texts hold markup, control characters and a
// bidirectional override.
const char *const kHostile = R"(bundle = "hostile"
[[service]]
name = "application/hostile"
common_name = { C = "<img src=x onerror=\"window.pwned=1\"><b>bold</b> \u001B[31mred\u0007" }
description = { C = "markup\u202Eand control" }
[[service.pg]]
name = "config"
type = "application"
[[service.pg.property]]
name = "banner"
type = "astring"
values = ["<script>window.pwned=2</script>", "tab\there \u001B[0m"]
[[service.instance]]
name = "default"
enabled = true
log = "started <i id=\"pwned\">now</i>\n\u001B[1mbold\u001B[0m line\n"
)";

// GoogleTest builds a new fixture for each test, so tests share no `dir`. The helpers act on a
// daemon the test itself starts, either through the qord command line or over a client connection.
class Web : public testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the text is fully written
  // before the path is handed to another process. Truncating lets a test replace a file, as the
  // policy reload test does.
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(dir.file(name), std::ios::trunc) << text;
    return dir.file(name);
  }
  // A failed ASSERT in here leaves only this helper: the failure is recorded, but the calling test
  // goes on to its next line.
  void import(const DaemonProcess &daemon, const std::string &text) const {
    auto result = qortest::run(
        {QORD_PATH, "import", write("site.toml", text), "--connect", daemon.address()}, {});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // Goes through the client library as any other client would, so the daemon counts a request. The
  // Prometheus test relies on it making exactly one "disable" request.
  static void disable(const DaemonProcess &daemon, const char *service, const char *instance) {
    qortest::Conn conn(daemon.address());
    ASSERT_EQ(conn.status, ZCE_OK);
    qortest::Instance target(*conn, service, instance);
    ASSERT_EQ(target.status, ZCE_OK);
    ASSERT_EQ(qortest::set_enabled(target.handle, false), ZCE_OK);
  }

  // Also given to DaemonProcess, so a policy.toml the daemon should start with is written here
  // before the daemon is constructed.
  qortest::TempDir dir;
};

// The pages are for this host: other addresses are refused at start.
TEST_F(Web, AddressesOtherThanLoopbackOrAUnixSocketStopTheStart) {
  // Twelve starts: both options with a wildcard address in IPv4 and IPv6, an outside address, a
  // host name, a port above 65535 and a socket path that isn't absolute.
  for (const char *option : {"--http", "--metrics"})
    for (const char *address : {"0.0.0.0:0", "192.0.2.1:80", "[::]:0", "example.org:80",
                                "127.0.0.1:99999", "unix:relative.sock"}) {
      auto result = qortest::run({QORD_PATH, "--repository", dir.file("r.db"), "--listen",
                                  "unix:" + dir.file("s.sock"), option, address},
                                 {});
      // A daemon that took the address would keep running until `run` killed it, which gives 137
      // (128 + SIGKILL) and not 1.
      EXPECT_EQ(result.status, 1) << option << " " << address;
      EXPECT_NE(result.err.find(address), std::string::npos) << result.err;
    }
}

// Read-only and strict about what it reads: one request a connection, GET
// and HEAD, a bounded head, loopback host names (a page elsewhere that
// rebinds its name to 127.0.0.1 is refused).
TEST_F(Web, RequestsThatAreNotPlainReadsAreRefused) {
  DaemonProcess daemon(dir, {}, {"--http", "127.0.0.1:0"});
  const int port = web_ports(daemon).page;
  ASSERT_GT(port, 0) << daemon.log_text();
  // Raw requests and not `get`, because many cases need a head `get` can't make: no Host, two
  // Hosts, or a 9000-byte field. None asks for the connection to be closed, so the server must
  // close it by itself or each case takes the full 5 s.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 200},
      {"GET /api/instances HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"HEAD / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE /api/instances HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 431},
      {"GET nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"GET /api/instance?fmri=qor%3A%2Fno%2Fsuch%3Adefault HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       404},
  };
  for (const auto &c : cases) {
    const auto answer = tcp_exchange(port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.request.substr(0, 80) << "\n"
                                           << answer.substr(0, 200);
    // Only successful answers are checked for the header; the refusals are checked by status
    // alone.
    if (c.status == 200) {
      EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    }
  }
  // A failed exchange would give an empty body too; that HEAD is really answered is shown by its
  // 200 in the table above.
  EXPECT_EQ(body_of(tcp_exchange(port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "");
  // Event streams are bounded, so that plain requests are still answered.
  std::vector<int> streams;
  // Opens 64 streams and leaves them unread and open, so they all still count when the next one is
  // asked for.
  for (int k = 0; k < 64; ++k) {
    streams.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(streams.back(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string open = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(streams.back(), open.data(), open.size()), static_cast<ssize_t>(open.size()));
  }
  // write returns once the kernel has the bytes; the pause gives the server time to read all 64
  // requests before the limit is tried.
  std::this_thread::sleep_for(200ms);
  // The 65th stream is turned away while an ordinary request still gets its answer: the limit is
  // on streams, not on connections as a whole.
  EXPECT_EQ(status_of(get(port, "/events")), 503);
  EXPECT_EQ(status_of(get(port, "/api/instances")), 200);
  for (int fd : streams) ::close(fd);
  // A client that never finishes its request is let go after 5 s; the
  // server goes on.
  const auto slow_start = std::chrono::steady_clock::now();
  // The blank line that ends a head is missing. The 9 s patience is longer than the server's 5 s,
  // so it is the server that has to end the wait.
  EXPECT_EQ(tcp_exchange(port, "GET / HTTP/1.1\r\n", 9000ms), "");
  const auto waited = std::chrono::steady_clock::now() - slow_start;
  // The bounds leave slack around 5 s for a busy machine. The upper one stays below 9 s, so
  // running out of our own patience counts as a failure.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 8s) << "the server never closed the connection";
  EXPECT_EQ(status_of(get(port, "/")), 200);
}

// Loopback TCP is open to every local user: it shows what everyone may
// read. A Unix socket is the daemon's account's alone: it shows all.
TEST_F(Web, OnlyWhatEveryoneMayReadUnlessTheSocketIsTheDaemonsOwn) {
  write("policy.toml",
        "[[deny]]\neveryone = true\nservices = [\"application/database\"]\nrights = [\"read\"]\n");
  const std::string reserved = dir.file("metrics.sock");
  // Metrics are served twice, on loopback and on a Unix socket, so the two views of one daemon can
  // be compared. `web_ports` finds only the TCP one; the other is known by its path.
  DaemonProcess daemon(
      dir, {},
      {"--http", "127.0.0.1:0", "--metrics", "127.0.0.1:0", "--metrics", "unix:" + reserved});
  const auto ports = web_ports(daemon);
  ASSERT_GT(ports.metrics, 0) << daemon.log_text();
  const std::string hidden = "qor:/application/database:main";
  const std::string shown = "qor:/network/web:default";

  const auto open_metrics = body_of(get(ports.metrics, "/metrics"));
  // The visible instance is looked for first: an empty or failed answer would otherwise pass the
  // check that the hidden one is absent.
  EXPECT_NE(open_metrics.find(shown), std::string::npos) << open_metrics;
  EXPECT_EQ(open_metrics.find(hidden), std::string::npos);
  // "x" is no loopback host name, yet over the Unix socket the request is expected to be answered.
  const auto all_metrics =
      body_of(unix_exchange(reserved, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The text stops after the fmri's closing quote, so it matches whatever state the instance is
  // in.
  EXPECT_NE(all_metrics.find("qord_instance_state{fmri=\"" + hidden + "\""), std::string::npos)
      << all_metrics;
  struct stat st {};
  ASSERT_EQ(::stat(reserved.c_str(), &st), 0);
  // The mask drops the file type bits; what must remain is read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto listing = body_of(get(ports.page, "/api/instances"));
  EXPECT_NE(listing.find(shown), std::string::npos);
  EXPECT_EQ(listing.find(hidden), std::string::npos) << listing;
  // The same 404 as for an instance that doesn't exist, so the answer doesn't give away that there
  // is one.
  EXPECT_EQ(status_of(get(ports.page, "/api/instance?fmri=" + percent_encoded(hidden))), 404);
  EXPECT_EQ(status_of(get(ports.page, "/api/instance?fmri=" + percent_encoded(shown))), 200);
}

// A policy that lets everyone read only after a reload: the page follows the
// manager's changes from then on.
TEST_F(Web, ThePageFollowsChangesOnceAReloadedPolicyLetsEveryoneRead) {
  // With no "services" key the rule covers every service, so the first listing must be exactly an
  // empty array.
  write("policy.toml", "[[deny]]\neveryone = true\nrights = [\"read\"]\n");
  DaemonProcess daemon(dir, {}, {"--http", "127.0.0.1:0"});
  const int port = web_ports(daemon).page;
  ASSERT_GT(port, 0) << daemon.log_text();
  EXPECT_EQ(body_of(get(port, "/api/instances")), "{\"instances\":[]}");
  write("policy.toml", "# everyone reads\n");
  ::kill(daemon.pid(), SIGHUP);
  // Waits 2 s at most and asserts nothing itself; a reload that didn't happen shows in the listing
  // check further down.
  for (int k = 0; k < 200 && daemon.log_text().find("reloaded") == std::string::npos; ++k)
    std::this_thread::sleep_for(10ms);
  // Opened by hand, as `get` would wait for the server to close. The stream must be asked for
  // before the instance is disabled, or the change could pass before anyone listens.
  const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stream, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const std::string open = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(stream, open.data(), open.size()), static_cast<ssize_t>(open.size()));
  EXPECT_NE(body_of(get(port, "/api/instances")).find("qor:/network/physical:default"),
            std::string::npos);
  disable(daemon, "network/physical", "default");
  const std::string needle = "\"fmri\":\"qor:/network/physical:default\"";
  std::string seen;
  // Up to 50 rounds of at most 100 ms, about 5 s. The text is gathered across reads, so an event
  // split between two chunks is still found.
  for (int k = 0; k < 50 && seen.find(needle) == std::string::npos; ++k) {
    pollfd p{stream, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(stream, chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(stream);
  // Server-sent events framing: a line with the event's name, then its data, here a JSON object.
  EXPECT_NE(seen.find("event: row\ndata: {"), std::string::npos) << seen;
  EXPECT_NE(seen.find(needle), std::string::npos) << seen;
}

// A real Prometheus scrapes the daemon and, through its query API, sees a
// state change made during the test.
TEST_F(Web, PrometheusScrapesAStateChange) {
  if (::access("/usr/bin/prometheus", X_OK) != 0)
    GTEST_SKIP() << "prometheus is not installed (scripts/ensure-deps installs it)";
  DaemonProcess daemon(dir, {}, {"--metrics", "127.0.0.1:0"});
  const int metrics = web_ports(daemon).metrics;
  ASSERT_GT(metrics, 0) << daemon.log_text();
  // Prometheus gets its address on the command line, so the port has to be known before it starts.
  const int port = free_port();
  // Scraping every 200 ms lets a state change show well within the 15 s or so that `eventually`
  // allows.
  write("prometheus.yml",
        "global:\n  scrape_interval: 200ms\n  scrape_timeout: 200ms\n"
        "scrape_configs:\n  - job_name: qord\n    static_configs:\n"
        "      - targets: ['127.0.0.1:" +
            std::to_string(metrics) + "']\n");
  auto prometheus =
      qortest::spawn({"/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
                      "--storage.tsdb.path=" + dir.file("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                     {{"HOME", dir.path().string()}});
  // The value of an instant query's first series, or empty.
  auto query = [&](const std::string &expression) -> std::string {
    const auto answer = get(port, "/api/v1/query?query=" + percent_encoded(expression));
    try {
      // The answer looks like {"data":{"result":[{"value":[time,"1"]}]}}: the sample is a string,
      // which is why expected values are strings too.
      const auto result = json::parse(body_of(answer))["data"]["result"];
      if (result.empty()) return {};
      return result[0]["value"][1].get<std::string>();
    } catch (const std::exception &) {
      // Until Prometheus listens, the body is empty and parsing throws. That counts as "no value
      // yet", so `eventually` simply asks again.
      return {};
    }
  };
  auto eventually = [&](const std::string &expression, const std::string &value) {
    // At least 15 s of pauses in all, plus the time the queries take.
    for (int k = 0; k < 150; ++k) {
      if (query(expression) == value) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const std::string physical = "qor:/network/physical:default";
  // `up` is Prometheus's own series for a target, 1 after a successful scrape, so this also waits
  // for Prometheus to start.
  EXPECT_TRUE(eventually("up{job=\"qord\"}", "1"));
  // Seen ONLINE first, so that DISABLED later proves a change and not a state it always had.
  EXPECT_TRUE(eventually("qord_instance_state{fmri=\"" + physical + "\",state=\"ONLINE\"}", "1"));
  disable(daemon, "network/physical", "default");
  EXPECT_TRUE(eventually("qord_instance_state{fmri=\"" + physical + "\",state=\"DISABLED\"}", "1"));
  EXPECT_TRUE(eventually("qord_state_changes_total{state=\"DISABLED\"}", "1"));
  // Disabling this one instance is expected to leave three instances OFFLINE.
  EXPECT_TRUE(eventually("qord_instances{state=\"OFFLINE\"}", "3"));
  // sum folds the matching series into one, so taking the first result can't miss a part of the
  // count.
  EXPECT_TRUE(eventually("sum(qord_requests_total{method=\"disable\",result=\"ok\"})", "1"));
  EXPECT_TRUE(eventually("qord_request_duration_seconds_count{method=\"disable\"}", "1"));
  ::kill(prometheus.pid, SIGTERM);
  // Gives Prometheus 10 s to end after SIGTERM, then kills it, and reaps it either way.
  qortest::finish(prometheus, 10);
}

// The page in a real browser: the table, a change made meanwhile shown
// without a reload, hostile texts shown as text, a screenshot kept.
TEST_F(Web, ChromiumShowsLiveChangesAndHostileTextsAsText) {
  if (qortest::chromium_path().empty())
    GTEST_SKIP() << "chromium is not installed (scripts/ensure-deps installs it)";
  DaemonProcess daemon(dir, {}, {"--http", "127.0.0.1:0"});
  import(daemon, kHostile);
  const int port = web_ports(daemon).page;
  ASSERT_GT(port, 0) << daemon.log_text();
  std::filesystem::create_directories(dir.file("profile"));
  qortest::Browser browser(dir.file("profile"), 1100, 760);
  browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/");

  const std::string physical = "tr[data-fmri=\"qor:/network/physical:default\"]";
  const std::string hostile = "tr[data-fmri=\"qor:/application/hostile:default\"]";
  // The row may not be there as soon as navigation returns, so wait for it before reading from it.
  ASSERT_TRUE(browser.wait_until("document.querySelector('" + physical + " .state')", 10));
  // The change below must reach the page while it says it is live; otherwise the test wouldn't
  // show that changes arrive without a reload.
  ASSERT_TRUE(browser.wait_until("document.getElementById('live').textContent === 'live'", 10));
  EXPECT_EQ(browser.evaluate("document.querySelector('" + physical + " .state').textContent"),
            "ONLINE");
  // A mark on the window object: a reload would bring a new window without it, which is checked
  // after the change.
  browser.evaluate("window.sameLoad = true");

  disable(daemon, "network/physical", "default");
  EXPECT_TRUE(browser.wait_until(
      "document.querySelector('" + physical + " .state').textContent === 'DISABLED'", 10));
  // The change must also reach the row of another service, whose reason now says what it waits
  // for.
  EXPECT_TRUE(browser.wait_until(
      "document.querySelector('tr[data-fmri=\"qor:/network/web:default\"] .c-why')"
      ".textContent.includes('waiting for network')",
      10));
  EXPECT_EQ(browser.evaluate("window.sameLoad"), true) << "the page was reloaded";

  // Markup arrives as text; control characters as visible escapes.
  EXPECT_EQ(browser.evaluate("document.querySelector('" + hostile + " .c-name').textContent"),
            "<img src=x onerror=\"window.pwned=1\"><b>bold</b> \\x1b[31mred\\x07");
  // No element of these kinds may exist inside main: had any text been taken as markup, its tags
  // would be counted here.
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('main img, main b, main script, main i')"
                             ".length"),
            0);
  // The detail view: description, properties and log, all as text.
  browser.evaluate("location.hash = '#' + encodeURIComponent('qor:/application/hostile:default')");
  // "now" comes from the service's own log, so once it shows, the log has been loaded into the
  // detail view.
  ASSERT_TRUE(
      browser.wait_until("document.getElementById('detail-log').textContent.includes('now')", 10));
  // Name and description are joined by an em dash (U+2014), while the override U+202E must appear
  // spelled out as a backslash, "u202e".
  EXPECT_EQ(browser.evaluate("document.getElementById('detail-name').textContent"),
            "<img src=x onerror=\"window.pwned=1\"><b>bold</b> \\x1b[31mred\\x07 \u2014 "
            "markup\\u202eand control");
  EXPECT_TRUE(browser.evaluate("document.querySelector('#detail-props .values').textContent"
                               ".includes('<script>window.pwned=2</script>')") == true);
  EXPECT_TRUE(browser.evaluate("document.getElementById('detail-log').textContent"
                               ".includes('started <i id=\"pwned\">now</i>')") == true);
  // Four backslashes here are two in the JavaScript source and one in the string it looks for:
  // \x1b[1mbold as visible text.
  EXPECT_TRUE(browser.evaluate("document.getElementById('detail-log').textContent"
                               ".includes('\\\\x1b[1mbold')") == true);
  // Counted again now that the detail view holds the properties and the log as well.
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('main img, main b, main script, main i')"
                             ".length"),
            0);
  // The img handler would have set this to 1 and the script to 2; undefined means neither ran.
  EXPECT_EQ(browser.evaluate("typeof window.pwned"), "undefined");
  // The log's <i id="pwned"> would be found by its id if it had become an element.
  EXPECT_EQ(browser.evaluate("document.getElementById('pwned')"), nullptr);

  // Screenshots of the table, on a desktop and on a phone.
  browser.evaluate("location.hash = ''");
  // Clearing the hash leaves the detail view; the picture must wait until the list is shown again.
  ASSERT_TRUE(browser.wait_until("!document.getElementById('list').hidden", 10));
  std::this_thread::sleep_for(2500ms);  // the change's highlight fades
  std::ofstream(artifact("status-page.png"), std::ios::binary) << browser.screenshot();
  browser.call("Emulation.setDeviceMetricsOverride",
               {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}}, true);
  // offsetParent is null for an element that isn't displayed, so this waits for the table's header
  // to disappear.
  EXPECT_TRUE(browser.wait_until("document.querySelector('thead').offsetParent === null", 5))
      << "the narrow layout shows rows as cards";
  std::ofstream(artifact("status-page-phone.png"), std::ios::binary) << browser.screenshot();
  // The stream was closed at the end of its statement, so the size is final. It catches an empty
  // or cut-off picture, not a wrong one.
  EXPECT_GT(std::filesystem::file_size(artifact("status-page.png")), 1000u);
}

}  // namespace
