// Fuzzes the client's stream transport with what a server sends: the input
// is the server's side of the stream, written to a socket pair whose other
// end a real stream transport owns while one call waits on it (a lookup,
// id 1, so an answer in the input can be its own).
//
// Checked for every input: the call returns (answered, failed, or at the
// end of the stream), with a status the transport may give; nothing stays
// registered; events are only delivered with their bytes; the transport
// closes cleanly. And, on the frame cutter alone: cutting the input in the
// pieces its first byte picks gives the same frames as cutting it whole.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame_cutter.hpp"
#include "zc_internal.hpp"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

struct Sink final : zc::EventSink {
  size_t events = 0;
  bool deliver(uint64_t, const struct timespec &, const uint8_t *bytes,
               size_t size) noexcept override {
    if (size > 0 && bytes == nullptr) fail("an event without its bytes");
    events++;
    return true;
  }
  void revoke(uint64_t) noexcept override {}
};

// The frames a cutter makes of `data`, fed in pieces of at most `piece`.
std::vector<std::string> cut(const uint8_t *data, size_t size, size_t piece) {
  std::vector<std::string> frames;
  struct Cuts {
    std::vector<std::string> *frames;
    bool frame(uint32_t id, uint8_t op, evx_buf_t *body) {
      frames->push_back(std::to_string(id) + "/" + std::to_string(op) + "/" +
                        std::string(reinterpret_cast<char *>(body->data), body->size));
      return op == zc::wire::kAnswer || op == zc::wire::kEvent || op == zc::wire::kRevoke;
    }
    void too_large(uint32_t id) { frames->push_back("too large " + std::to_string(id)); }
  } cuts{&frames};
  auto fits = [](size_t n) { return n <= 4096; };
  zc::FrameCutter cutter;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    if (cutter.feed(data + at, n, fits, cuts) == zc::FrameCutter::Cut::kBroken) {
      frames.emplace_back("broken");
      break;
    }
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  if (cut(data + 1, size - 1, piece) != cut(data + 1, size - 1, size))
    fail("the frames depend on how the stream was cut");

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  Sink sink;
  zc::Transport *transport = zc::new_stream(sv[0], 0, &sink, 2000);
  if (transport == nullptr) {
    ::close(sv[1]);
    return 0;
  }
  // The server's side: the input, then the end of the stream.
  std::thread server([&] {
    for (size_t at = 1; at < size;) {
      const ssize_t n = ::send(sv[1], data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  static const uint8_t name[] = {0xff, 0, 0, 0, 0};
  zc::LookupReply reply;
  const zc_err_t status = transport->lookup(name, sizeof name, "org.zav.qor", "Master", &reply);
  if (status > ZCE_SERVER_ILLEGAL && (status < ZCE_CLIENT_NOMEM || status > ZCE_CLIENT_CONNERR))
    fail("a status the transport may not give");
  if (transport->calls_waiting() != 0) fail("a call stayed registered");
  server.join();
  transport->close();
  delete transport;
  ::close(sv[1]);
  return 0;
}
