// Fuzzes the server end of a stream connection: the input is what a client
// sends, cut into frames the way the daemon cuts them (zs_frame_size; an
// oversized frame refused and skipped) and run through a session over a
// server that publishes a master and an instance of the module.
//
// Checked for every input: every frame the session sends is whole and well
// formed (an answer, an event or a revocation, with a known status); each
// request with an id is answered exactly once, with its own id, and
// unsubscribes never are; a frame that is no request stops the stream;
// subscriptions charged and released balance once the session ends; live
// data values and names are back where they started.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "evx.h"
#include "qor_client.h"
#include "zavclient.h"
#include "zavserver.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

uint32_t u32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Peer {
  std::map<uint32_t, int> answers;  // id -> answers sent
  long subscriptions = 0;
};

int on_send(void *context, const iovec *pieces, int count, int) {
  auto *peer = static_cast<Peer *>(context);
  std::vector<uint8_t> bytes;
  for (int k = 0; k < count; ++k) {
    const auto *p = static_cast<const uint8_t *>(pieces[k].iov_base);
    bytes.insert(bytes.end(), p, p + pieces[k].iov_len);
  }
  if (bytes.size() < ZS_FRAME_HEADER || u32(bytes.data()) + 4 != bytes.size())
    fail("a frame sent is not whole");
  const uint32_t id = u32(bytes.data() + 4);
  const uint8_t op = bytes[8];
  if (op == 16) {
    if (id == 0 || bytes.size() < ZS_FRAME_HEADER + 4) fail("an answer without id or status");
    const uint32_t status = u32(bytes.data() + ZS_FRAME_HEADER);
    if (status > ZCE_SERVER_ILLEGAL && (status < ZCE_CLIENT_NOMEM || status > ZCE_CLIENT_CONNERR))
      fail("an answer with an unknown status");
    peer->answers[id]++;
  } else if (op == 17 || op == 18) {
    if (id != 0) fail("an event with a request id");
  } else {
    fail("a frame of unknown kind sent");
  }
  return 0;
}

int on_charge(void *context, int delta) {
  auto *peer = static_cast<Peer *>(context);
  if (delta > 0 && peer->subscriptions >= 4) return -1;  // a small limit, to reach refusals
  peer->subscriptions += delta;
  return 0;
}

zc_err_t get_nothing(void *, zs_object_t *, const char *, evx_data_t **, evx_data_t **) {
  return ZCE_SERVER_NOTFOUND;
}

zc_err_t invoke_refused(void *, zs_object_t *, const char *, int, evx_data_t **, evx_data_t **,
                        evx_data_t **) {
  return ZCE_SERVER_PRIV;
}

evx_name_t *name_of(const char *type, int extra, const char **keys, const char **values) {
  const char *k[3] = {"type", nullptr, nullptr};
  const char *v[3] = {type, nullptr, nullptr};
  for (int i = 0; i < extra; ++i) {
    k[i + 1] = keys[i];
    v[i + 1] = values[i];
  }
  return evx_name_create("org.zav.qor", 1 + extra, k, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const long values_before = evx_stats_live_values();
  const long names_before = evx_stats_live_names();
  (void)_zav_get_qor_major_version();  // keeps the library and its registrations linked in
  zs_server_t *server = zs_server_create();
  const char *ikeys[] = {"service", "instance"};
  const char *ivalues[] = {"network/web", "default"};
  evx_name_t *master_name = name_of("Master", 0, nullptr, nullptr);
  evx_name_t *instance_name = name_of("Instance", 2, ikeys, ivalues);
  zs_object_t *master = zs_publish(server, master_name, zc_interface_find("org.zav.qor", "Master"),
                                   nullptr, &get_nothing, &invoke_refused, nullptr);
  zs_object_t *instance =
      zs_publish(server, instance_name, zc_interface_find("org.zav.qor", "Instance"), nullptr,
                 &get_nothing, &invoke_refused, nullptr);
  if (master == nullptr || instance == nullptr) fail("cannot publish");
  evx_name_rele(master_name);
  evx_name_rele(instance_name);

  Peer peer;
  zs_session_t *session = zs_session_create(server, &on_send, &on_charge, &peer);
  std::map<uint32_t, int> asked;
  size_t at = 0;
  unsigned long long skip = 0;
  while (at < size) {
    if (skip > 0) {
      const size_t drop = skip < size - at ? static_cast<size_t>(skip) : size - at;
      skip -= drop;
      at += drop;
      continue;
    }
    uint32_t id = 0;
    const long long whole = zs_frame_size(data + at, size - at, &id);
    if (whole <= 0) break;  // garbled, or an unfinished header: the daemon waits or cuts off
    if (static_cast<unsigned long long>(whole) > ZS_FRAME_MAX + 4ull) {
      zs_session_refuse(session, id, ZCE_SERVER_ILLEGAL);
      if (id != 0) asked[id]++;
      skip = static_cast<unsigned long long>(whole);
      continue;
    }
    if (static_cast<size_t>(whole) > size - at) break;  // half a frame: waits for the rest
    const uint8_t op = data[at + 8];
    if (zs_session_handle(session, data + at, static_cast<size_t>(whole)) != 0) break;
    if (op != 6) asked[id]++;
    at += static_cast<size_t>(whole);
    // Events flow to whatever was subscribed; the instance going away
    // revokes its subscriptions.
    if (at % 3 == 0) zs_emit(master, "statechange", evx_data_new_string("not a StateChange"));
  }
  zs_withdraw(instance);
  zs_session_destroy(session);
  if (peer.answers != asked) fail("requests and answers do not match");
  if (peer.subscriptions != 0) fail("subscriptions charged and released do not balance");
  zs_server_destroy(server);
  if (evx_stats_live_values() != values_before || evx_stats_live_names() != names_before)
    fail("live values or names leaked");
  return 0;
}
