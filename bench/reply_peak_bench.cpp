// Peak heap of one call per byte of its reply: qor_Entity_get_doclinks
// answered by a loopback server with N minimal records (one-letter name and
// address), for N = 1 000, 100 000 and 1 000 000. The server answers with a
// held reference to a prebuilt value, so that the server's own copy stays
// out of the figure: what is measured is the encoded reply, its decoding by
// the runtime and the conversion into the caller's block, up to the call's
// return (the block is then released, outside the figure).
//
// Counters: reply_bytes (the encoded reply), peak_bytes (highest live heap
// above the level at the call's start) and peak_per_reply_byte.
// reply_peak_runtime is the runtime's share: zc_get and the decoded value.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "evx.h"
#include "heap_peak.h"
#include "qor_client.h"
#include "zavclient.h"
#include "zavserver.h"
#include "zavtest.h"

namespace {

constexpr const char *kDomain = "org.zav.qor";

evx_type_t *type_named(const char *name) {
  evx_type_t *type = zc_type_find(kDomain, name);
  if (type == nullptr) {
    std::fprintf(stderr, "type %s is not registered\n", name);
    std::abort();
  }
  return type;
}

evx_data_t *doclinks(int n) {
  evx_type_t *record = type_named("Doclink");
  evx_data_t *array = evx_data_new_array(type_named("Doclink_array"), n);
  for (int i = 0; i < n; ++i) {
    evx_data_t *link = evx_data_new_struct(record);
    evx_struct_set(link, "name", evx_data_new_string("a"));
    evx_struct_set(link, "uri", evx_data_new_string("b"));
    evx_array_set(array, i, link);
  }
  return array;
}

zc_err_t answer_held(void *context, zs_object_t *, const char *, evx_data_t **result,
                     evx_data_t **) {
  *result = evx_data_hold(static_cast<evx_data_t *>(context));
  return ZCE_OK;
}

// `call(handle)` makes the call and releases what it got; true on success.
template <class Call>
void measure_peak(benchmark::State &state, Call call) {
  const int n = static_cast<int>(state.range(0));
  evx_data_t *answer = doclinks(n);
  evx_buf_t encoded{nullptr, 0, 0};
  if (answer == nullptr || evx_encode(type_named("Doclink_array"), answer, &encoded) != 0) {
    state.SkipWithError("cannot build the answer");
    return;
  }
  const double reply_bytes = static_cast<double>(encoded.size);
  evx_buf_release(&encoded);

  zs_server_t *server = zs_server_create();
  const char *keys[] = {"type", "service", "instance"};
  const char *values[] = {"Instance", "site/app", "default"};
  evx_name_t *name = evx_name_create(kDomain, 3, keys, values);
  zs_publish(server, name, zc_interface_find(kDomain, "Instance"), nullptr, answer_held, nullptr,
             answer);
  evx_name_rele(name);
  zc_conn_t *conn = nullptr;
  zc_instance_t *handle = nullptr;
  if (zc_connect_loopback(server, &conn) != ZCE_OK ||
      qor_Instance__zav_lookup(conn, B_TRUE, &handle, 2, "service", "site/app", "instance",
                               "default") != ZCE_OK) {
    state.SkipWithError("cannot set up the loopback server");
    return;
  }

  long peak = 0;
  for (auto _ : state) {
    qor_heap_reset_peak();
    const long start = qor_heap_live_bytes();
    const bool ok = call(handle, n, &peak, start);
    if (!ok) state.SkipWithError("the call failed");
  }
  state.counters["reply_bytes"] = reply_bytes;
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_reply_byte"] = static_cast<double>(peak) / reply_bytes;

  zc_instance_rele(handle);
  zc_close(conn);
  zs_server_destroy(server);
  evx_data_free(answer);
}

// The whole call: the runtime's reply and decoding, the library's result.
void reply_peak(benchmark::State &state) {
  measure_peak(state, [](zc_instance_t *handle, int n, long *peak, long start) {
    qor_Doclink_t *links = nullptr;
    int count = 0;
    qor_QorError_t *error = nullptr;
    const zc_err_t status = qor_Entity_get_doclinks(handle, &links, &count, &error);
    *peak = qor_heap_peak_bytes() - start;
    qor_Doclink_array_free(links, count);
    return status == ZCE_OK && count == n;
  });
}

// The runtime's share alone: the reply and the value decoded from it.
void reply_peak_runtime(benchmark::State &state) {
  measure_peak(state, [](zc_instance_t *handle, int n, long *peak, long start) {
    evx_data_t *result = nullptr;
    evx_data_t *error = nullptr;
    const zc_err_t status = zc_get(handle, "doclinks", &result, &error);
    *peak = qor_heap_peak_bytes() - start;
    const bool ok = status == ZCE_OK && evx_array_count(result) == n;
    evx_data_free(result);
    evx_data_free(error);
    return ok;
  });
}

BENCHMARK(reply_peak)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(reply_peak_runtime)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
