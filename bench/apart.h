// The server side of a benchmark in a process of its own, so that no heap
// state one side leaves can help or hinder the other: the benchmark binary
// starts itself again as the server (serve_if_child), and the client side
// talks to it over a Unix socket.
//
//   CallServer   a zs_server with one instance whose readProperties answers
//                a prebuilt array, served over the stream transport as qord
//                serves it; the client connects with zc_connect.
//   BytesServer  the floor's server: for every one-byte request it encodes
//                the same records with the floor's plain encoder and sends
//                them, length first, over a socket pair.
#ifndef QOR_BENCH_APART_H
#define QOR_BENCH_APART_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "evx.h"
#include "zavclient.h"

namespace qor_apart {

// Builds the answer of `n` records (the child's own, never released).
using Build = evx_data_t *(*)(int n);
// Encodes `value` with the floor's plain encoder into `bytes` (cleared first).
using Encode = void (*)(evx_data_t *value, std::vector<uint8_t> &bytes);

// In a process started by CallServer or BytesServer: serves until the
// client side goes away, then exits. Elsewhere returns at once.
void serve_if_child(int argc, char **argv, Build build, Encode encode);

class CallServer {
 public:
  explicit CallServer(int n);
  ~CallServer();
  CallServer(const CallServer &) = delete;
  CallServer &operator=(const CallServer &) = delete;
  zc_instance_t *handle() const { return handle_; }

 private:
  std::string dir_;
  pid_t child_ = -1;
  zc_conn_t *conn_ = nullptr;
  zc_instance_t *handle_ = nullptr;
};

class BytesServer {
 public:
  explicit BytesServer(int n);
  ~BytesServer();
  BytesServer(const BytesServer &) = delete;
  BytesServer &operator=(const BytesServer &) = delete;
  // The next encoding of the records, into a buffer kept across calls.
  const std::vector<uint8_t> &fetch();

 private:
  int fd_ = -1;
  pid_t child_ = -1;
  std::vector<uint8_t> bytes_;
};

}  // namespace qor_apart

#endif
