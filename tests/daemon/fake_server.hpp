// A server on a thread of the test that misbehaves as a test says: it
// listens on a socket in a temporary directory, accepts one client, reads
// its first frame and runs the test's script. And the frames it sends.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "evx.h"
#include "temp_dir.hpp"
#include "zavclient.h"
#include "zavserver.h"

namespace qortest {

// Listens on a socket in a temporary directory, accepts one client, reads
// its first frame and then does what the test says.
class FakeServer {
 public:
  using Script = std::function<void(int fd, const std::vector<uint8_t> &first_frame)>;
  explicit FakeServer(Script script) : path_(dir_.file("fake.sock")) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("fake server cannot listen");
    thread_ = std::thread([this, script] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<uint8_t> frame(ZS_FRAME_HEADER);
      if (read_all(fd, frame.data(), frame.size())) {
        const uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
        frame.resize(length + 4);
        if (read_all(fd, frame.data() + ZS_FRAME_HEADER, frame.size() - ZS_FRAME_HEADER))
          script(fd, frame);
      }
      ::close(fd);
    });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string address() const { return "unix:" + path_; }

  static bool read_all(int fd, uint8_t *p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void write_all(int fd, const std::vector<uint8_t> &bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Waits until the client closes its end.
  static void drain(int fd) {
    uint8_t sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }
  // The next whole frame from the client; empty at its end.
  static std::vector<uint8_t> next_frame(int fd) {
    std::vector<uint8_t> f(ZS_FRAME_HEADER);
    if (!read_all(fd, f.data(), f.size())) return {};
    const uint32_t length = f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24;
    f.resize(length + 4);
    if (!read_all(fd, f.data() + ZS_FRAME_HEADER, f.size() - ZS_FRAME_HEADER)) return {};
    return f;
  }

 private:
  qortest::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
};

inline std::vector<uint8_t> frame(uint32_t length, uint32_t id, uint8_t op,
                                  std::vector<uint8_t> body) {
  std::vector<uint8_t> out;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(length >> (8 * k)));
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(id >> (8 * k)));
  out.push_back(op);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline uint32_t id_of(const std::vector<uint8_t> &f) {
  return f[4] | f[5] << 8 | f[6] << 16 | static_cast<uint32_t>(f[7]) << 24;
}

// A lookup answer: status `status`, object 7, version 1.0, derives.
inline std::vector<uint8_t> lookup_answer(uint32_t id, uint8_t status = 0) {
  if (status != 0) return frame(9, id, 16, {status, 0, 0, 0});
  return frame(9 + 17, id, 16, {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
}

// A statechange whose reason is `reason_bytes` long (the caller's to free).
inline evx_data_t *statechange_value(std::size_t reason_bytes) {
  evx_type_t *type = zc_type_find("org.zav.qor", "StateChange");
  evx_type_t *state = zc_type_find("org.zav.qor", "QORState");
  evx_data_t *value = evx_data_new_struct(type);
  const char *keys[] = {"type", "service", "instance"};
  const char *values[] = {"Instance", "s", "i"};
  evx_name_t *name = evx_name_create("org.zav.qor", 3, keys, values);
  evx_struct_set(value, "source", evx_data_new_name(name));
  evx_name_rele(name);
  evx_struct_set(value, "state", evx_data_enum(state, 0));
  evx_struct_set(value, "nextState", evx_data_enum(state, 0));
  evx_struct_set(value, "stateTime", evx_data_new_time(timespec{}));
  evx_struct_set(value, "reason", evx_data_new_string(std::string(reason_bytes, 'r').c_str()));
  return value;
}

// The same, encoded.
inline std::vector<uint8_t> statechange_slot(std::size_t reason_bytes) {
  evx_data_t *value = statechange_value(reason_bytes);
  evx_buf_t buf{nullptr, 0, 0};
  if (evx_encode(value->d_type, value, &buf) != 0) buf.size = 0;
  std::vector<uint8_t> out(buf.data, buf.data + buf.size);
  evx_buf_release(&buf);
  evx_data_free(value);
  return out;
}

// An event frame of subscription `subscription` (8 bytes, as the client
// sent them) carrying `slot`.
inline std::vector<uint8_t> event_frame(const std::vector<uint8_t> &subscription,
                                        const std::vector<uint8_t> &slot) {
  std::vector<uint8_t> body(subscription);
  body.resize(8 + 12, 0);  // seconds, nanoseconds
  body.insert(body.end(), slot.begin(), slot.end());
  return frame(static_cast<uint32_t>(body.size() + 5), 0, 17, body);
}

}  // namespace qortest
