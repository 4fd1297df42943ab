// A headless Chromium started by a test and driven through its debugging
// protocol over a pipe (--remote-debugging-pipe: commands on its fd 3,
// answers and events on its fd 4, each a JSON text ended by a NUL byte).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qortest {

// Where the browser is, or empty when it is not installed.
inline std::string chromium_path() {
  for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// Everything goes through call, which writes one message and then reads until the answer with its
// id arrives. Only one call is outstanding at a time, and last_id_ and buffer_ have no lock, so
// two threads must not use one object at once. A lost browser, an error answer and a timeout are
// thrown as std::runtime_error.
class Browser {
 public:
  using json = nlohmann::json;

  // Starts the browser with its profile in `profile_dir` and opens a page
  // of `width` x `height` CSS pixels.
  Browser(const std::string &profile_dir, int width, int height) {
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps the pipe ends out of other programs the test starts; a stray copy there
    // would hide the end of file when one side goes away.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> args{
        chromium_path(),
        "--headless=new",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_dir,
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--hide-scrollbars",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank"};
    // Its sandbox refuses to run as root.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_browser[0], 3);
      ::dup2(from_browser[1], 4);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The pointers lead into the strings of args, which must stay unchanged until execv replaces
      // the process.
      std::vector<char *> argv;
      for (auto &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::setenv("HOME", profile_dir.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    out_ = to_browser[1];
    in_ = from_browser[0];
    // The first two calls address the browser itself, since no session exists yet. With flatten,
    // messages for the page travel on the same pipe and are told apart by their sessionId.
    const auto target = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    session_ =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    // With a scale factor of 1 one CSS pixel is one pixel of a screenshot. A width of 599 counts
    // as mobile, 600 does not.
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}},
         true);
  }

  ~Browser() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // WNOHANG gives 0 while the browser still runs, so this allows 300 waits of 10 ms, about 3
      // s, for it to leave on SIGTERM.
      for (int k = 0; k < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy's destructor would close the same descriptors and signal the same process again.
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  // Sends one command (to the page when `on_page`) and returns its result;
  // throws on an error answer or when none comes within 20 s.
  json call(const std::string &method, const json &params = json::object(), bool on_page = false) {
    // Ids rise with each call, so a late answer to a call that timed out cannot pass for the
    // current one.
    json message{{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (on_page) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    // A write to a pipe may take only part of the text; the loop goes on until the closing NUL is
    // out too.
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(out_, text.data() + sent, text.size() - sent);
      if (n <= 0) throw std::runtime_error("the browser went away");
      sent += static_cast<std::size_t>(n);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Looks at what earlier reads left before polling: one read can bring several messages, or
      // only part of one.
      const auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        json answer = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        // Whatever is not the awaited answer is dropped, not kept for a later call.
        if (!answer.contains("id") || answer["id"] != last_id_) continue;  // an event
        if (answer.contains("error"))
          throw std::runtime_error(method + ": " + answer["error"].dump());
        return answer["result"];
      }
      // Computed anew before each poll, so a steady flow of events does not stretch the 20 s.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd p{in_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error(method + ": no answer from the browser");
      char chunk[65536];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser went away");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void navigate(const std::string &url) { call("Page.navigate", {{"url", url}}, true); }

  // The value of a JavaScript expression in the page (promises awaited).
  json evaluate(const std::string &expression) {
    auto result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true);
    if (result.contains("exceptionDetails"))
      throw std::runtime_error(expression + ": " + result["exceptionDetails"].dump());
    // An undefined result has no value field and becomes a JSON null.
    return result["result"].value("value", json());
  }

  // Whether `expression` became true within `seconds`.
  bool wait_until(const std::string &expression, double seconds) {
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < give_up) {
      // The double negation makes a boolean of any truthy result, so a non-empty string also
      // counts. An expression that throws ends the wait with an exception; it is not tried again.
      if (evaluate("!!(" + expression + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The page as a PNG, base64-decoded.
  std::string screenshot() {
    const std::string encoded = call("Page.captureScreenshot", {{"format", "png"}}, true)["data"];
    return base64_decode(encoded);
  }

 private:
  // Gathers 6 bits per character and emits a byte whenever 8 are there. For "TWFu", T is 19 and W
  // is 22: value is 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 = 77 is 'M'. Padding and line
  // ends are skipped, and leftover bits are dropped.
  static std::string base64_decode(const std::string &text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
      int digit;
      if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else if (c >= 'a' && c <= 'z')
        digit = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        digit = c - '0' + 52;
      else if (c == '+')
        digit = 62;
      else if (c == '/')
        digit = 63;
      else
        continue;
      value = (value << 6) | static_cast<unsigned>(digit);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xff));
      }
    }
    return out;
  }

  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int last_id_ = 0;
  // Bytes read but not yet parsed, possibly ending in the middle of a message; kept from one call
  // to the next.
  std::string buffer_;
  // Set once the page is attached; calls with on_page need it.
  json session_;
};

}  // namespace qortest
