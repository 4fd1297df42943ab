// Frames written and read by hand, for tests that play a client the
// runtime would never be.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "unix_socket.hpp"

namespace qortest {

inline int raw_connect(const std::string &path) {
  const int fd = connect_unix(path);
  if (fd < 0) return -1;
  timeval limit{5, 0};  // no test waits forever on a read
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A GET of the master's "instances" attribute with a made-up object id: a
// well-formed request the daemon answers (not found).
inline std::vector<uint8_t> get_frame(uint32_t id) {
  std::vector<uint8_t> body;
  for (int k = 0; k < 8; ++k) body.push_back(k == 0 ? 99 : 0);
  const char attribute[] = "instances";
  put32(body, sizeof attribute);
  body.insert(body.end(), attribute, attribute + sizeof attribute);
  std::vector<uint8_t> out;
  put32(out, static_cast<uint32_t>(body.size() + 5));
  put32(out, id);
  out.push_back(3);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads one answer frame: its id and status; false when the daemon closed.
inline bool read_answer(int fd, uint32_t *id, uint32_t *status) {
  uint8_t head[13];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  const uint32_t length =
      head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  *id = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
  *status = head[9] | head[10] << 8 | head[11] << 16 | static_cast<uint32_t>(head[12]) << 24;
  std::vector<uint8_t> rest(length + 4 - sizeof head);
  for (std::size_t at = 0; at < rest.size();) {
    const ssize_t n = ::read(fd, rest.data() + at, rest.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool closed_by_peer(int fd) {
  uint8_t byte;
  return ::read(fd, &byte, 1) == 0;
}

inline void send_all(int fd, const std::vector<uint8_t> &bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Subscribes to `event` of object `object` (subscription 1) and reads the
// answer: true when it is OK.
inline bool raw_subscribe(int fd, uint32_t object, const char *event) {
  std::vector<uint8_t> body;
  put32(body, object);
  put32(body, 0);
  put32(body, static_cast<uint32_t>(std::strlen(event) + 1));
  body.insert(body.end(), event, event + std::strlen(event) + 1);
  put32(body, 1);
  put32(body, 0);
  std::vector<uint8_t> subscribe;
  put32(subscribe, static_cast<uint32_t>(body.size() + 5));
  put32(subscribe, 5);
  subscribe.push_back(5);
  subscribe.insert(subscribe.end(), body.begin(), body.end());
  if (::send(fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(subscribe.size()))
    return false;
  uint32_t id = 0, status = 1;
  return read_answer(fd, &id, &status) && id == 5 && status == 0;
}

}  // namespace qortest
