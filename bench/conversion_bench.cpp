// What it costs to turn a received record array into the caller's block, set
// against the least any implementation must do for the same result, and what
// a whole call through the loopback transport costs with the library's share
// of it. Prints a summary table after the benchmark output.
//
//   convert/<Kind>/<n>   in alternating timed batches of one iteration:
//                        the library (count, one calloc'd block, the record
//                        engine over the array value; the benchmark's time)
//                        and the lower limit, the same result by a plain
//                        loop over the same source strings (one block, one
//                        copy of every string by strlen, malloc and memcpy,
//                        one vector per string-vector field, names held)
//   call/Property/<n>    qor_Entity_readProperties over the loopback
//                        transport plus qor_Property_array_free
//   raw_call/Property/<n> zc_invoke of the same method plus evx_data_free:
//                        the platform alone; call minus raw_call is the
//                        library's share
//
// Counters: lib ns/rec and low ns/rec (flat as n grows), ratio, allocs/call
// (every malloc/calloc/realloc of the process, see alloc_counter.c), low
// allocs, and expected (what the result itself needs: block + strings +
// vectors); t/call and t/record for whole calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "frame/converters.h"
#include "qor_client.h"
#include "sample_values.h"
#include "stubs/engine.h"
#include "zavserver.h"

namespace {

constexpr int kCounts[] = {1, 100, 10000, 100000};

// Conversions per timed batch, so that pausing the timer to release the
// results costs nothing measurable even for one-record arrays.
int batch_size(int records) {
  return std::max(1, 20000 / records);
}

char *copy_string(const char *text) {
  const size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

char **copy_vector(const std::vector<const char *> &texts) {
  char **vector = static_cast<char **>(std::calloc(texts.size(), sizeof(char *)));
  for (size_t i = 0; i < texts.size(); ++i) {
    vector[i] = copy_string(texts[i]);
  }
  return vector;
}

const char *string_of(evx_data_t *value) {
  return value != nullptr ? value->d_data.string : nullptr;
}

// Borrowed pointers to the strings of an array value of strings.
std::vector<const char *> strings_of(evx_data_t *array) {
  std::vector<const char *> texts;
  for (int i = 0; i < evx_array_count(array); ++i) {
    texts.push_back(string_of(evx_array_get(array, i)));
  }
  return texts;
}

// ---------------------------------------------------------------------------
// The three record kinds: how to build the value, how the library converts
// it, and the plain loop that yields the same block from borrowed sources.
// ---------------------------------------------------------------------------

struct PropertyKind {
  using Record = qor_Property_t;
  static constexpr const char *name = "Property";
  struct Source {
    const char *name;
    std::vector<const char *> values;
  };
  static evx_data_t *build(int n) { return qor_sample::properties(n, 4); }
  static int convert(evx_data_t *value, Record *block) {
    return qor::marshal::evx_array_to_Property_array(value, nullptr, block);
  }
  static void release(Record *block, int n) { qor_Property_array_free(block, n); }
  static Source source(evx_data_t *element) {
    return {string_of(evx_struct_get(element, "name")),
            strings_of(evx_struct_get(element, "values"))};
  }
  static long allocations(const Source &s) { return 2 + static_cast<long>(s.values.size()); }
  static void fill(const Source &s, Record &r) {
    r.sp_name = copy_string(s.name);
    r.sp_type = SPT_ASTRING;
    r.sp_values_count = static_cast<int>(s.values.size());
    r.sp_values = copy_vector(s.values);
  }
};

struct StructInstanceKind {
  using Record = qor_StructInstance_t;
  static constexpr const char *name = "StructInstance";
  struct Source {
    const char *fmri;
    evx_name_t *object_name;
    struct timespec stime;
  };
  static evx_data_t *build(int n) { return qor_sample::struct_instances(n); }
  static int convert(evx_data_t *value, Record *block) {
    return qor::marshal::evx_array_to_StructInstance_array(value, nullptr, block);
  }
  static void release(Record *block, int n) { qor_StructInstance_array_free(block, n); }
  static Source source(evx_data_t *element) {
    return {string_of(evx_struct_get(element, "fmri")),
            evx_struct_get(element, "objectName")->d_data.name,
            evx_struct_get(element, "stime")->d_data.time};
  }
  static long allocations(const Source & /*s*/) { return 1; }
  static void fill(const Source &s, Record &r) {
    r.ssi_fmri = copy_string(s.fmri);
    r.ssi_objectName = evx_name_hold(s.object_name);
    r.ssi_stime = s.stime;
    r.ssi_state = SQORS_ONLINE;
  }
};

struct DecorationKind {
  using Record = qor_Decoration_t;
  static constexpr const char *name = "Decoration";
  struct Source {
    const char *layer;
    const char *bundle;  // null: no value
    struct timespec modtime;
    const char *type;  // null: no value
    bool has_values;
    std::vector<const char *> values;
  };
  static evx_data_t *build(int n) { return qor_sample::decorations(n); }
  static int convert(evx_data_t *value, Record *block) {
    return qor::marshal::evx_array_to_Decoration_array(value, nullptr, block);
  }
  static void release(Record *block, int n) { qor_Decoration_array_free(block, n); }
  static Source source(evx_data_t *element) {
    evx_data_t *values = evx_struct_get(element, "values");
    return {string_of(evx_struct_get(element, "layer")),
            string_of(evx_struct_get(element, "bundle")),
            evx_struct_get(element, "modtime")->d_data.time,
            string_of(evx_struct_get(element, "type")),
            values != nullptr,
            values != nullptr ? strings_of(values) : std::vector<const char *>{}};
  }
  static long allocations(const Source &s) {
    return 1 + (s.bundle != nullptr) + (s.type != nullptr) +
           (s.has_values ? 1 + static_cast<long>(s.values.size()) : 0);
  }
  static void fill(const Source &s, Record &r) {
    r.sd_layer = copy_string(s.layer);
    r.sd_bundle = s.bundle != nullptr ? copy_string(s.bundle) : nullptr;
    r.sd_modtime = s.modtime;
    r.sd_type = s.type != nullptr ? copy_string(s.type) : nullptr;
    if (s.has_values) {
      r.sd_values_count = static_cast<int>(s.values.size());
      r.sd_values = copy_vector(s.values);
    }
  }
};

// One value per kind and count, built on first use and kept for the run.
template <class Kind>
evx_data_t *sample(int n) {
  static std::map<int, evx_data_t *> built;
  evx_data_t *&value = built[n];
  if (value == nullptr) {
    value = Kind::build(n);
    if (value == nullptr || evx_array_count(value) != n) {
      std::fprintf(stderr, "cannot build %d %s records\n", n, Kind::name);
      std::abort();
    }
  }
  return value;
}

// Allocations the result itself needs: the block and what its records hold.
template <class Kind>
long result_allocations(evx_data_t *value) {
  long expected = 1;
  for (int i = 0; i < evx_array_count(value); ++i) {
    expected += Kind::allocations(Kind::source(evx_array_get(value, i)));
  }
  return expected;
}

// Fills every slot of `blocks` with `produce()`; returns the seconds taken
// and adds the allocations made to `allocations`.
template <class Record, class Produce>
double timed_batch(std::vector<Record *> &blocks, long &allocations, Produce produce) {
  const long before = qor_bench_allocations();
  const auto start = std::chrono::steady_clock::now();
  for (Record *&block : blocks) {
    block = produce();
    benchmark::DoNotOptimize(block);
  }
  const auto stop = std::chrono::steady_clock::now();
  allocations += qor_bench_allocations() - before;
  return std::chrono::duration<double>(stop - start).count();
}

// The library and the lower limit, measured in alternating batches of the
// same iteration so that a busy machine slows both alike. The benchmark's
// own time is the library's; the counters give both per record and their
// ratio.
template <class Kind>
void convert(benchmark::State &state, int n) {
  using Record = typename Kind::Record;
  evx_data_t *value = sample<Kind>(n);
  std::vector<typename Kind::Source> sources;
  for (int i = 0; i < n; ++i) {
    sources.push_back(Kind::source(evx_array_get(value, i)));
  }
  // As the stub does it: count, one zero-filled block, the engine.
  auto library = [value] {
    const long count = qor::marshal::array_count(value);
    if (count < 0) {
      std::abort();
    }
    auto *block = static_cast<Record *>(std::calloc(static_cast<size_t>(count), sizeof(Record)));
    if (block == nullptr || Kind::convert(value, block) != 0) {
      std::abort();
    }
    return block;
  };
  auto lower_limit = [&sources] {
    auto *block = static_cast<Record *>(std::calloc(sources.size(), sizeof(Record)));
    for (size_t i = 0; i < sources.size(); ++i) {
      Kind::fill(sources[i], block[i]);
    }
    return block;
  };

  const size_t batch = static_cast<size_t>(batch_size(n));
  std::vector<Record *> library_blocks(batch);
  std::vector<Record *> lower_blocks(batch);
  double library_seconds = 0;
  double lower_seconds = 0;
  long library_allocations = 0;
  long lower_allocations = 0;
  long calls = 0;
  bool library_first = true;
  for (auto _ : state) {
    double library_time = 0;
    double lower_time = 0;
    if (library_first) {
      library_time = timed_batch(library_blocks, library_allocations, library);
      lower_time = timed_batch(lower_blocks, lower_allocations, lower_limit);
    } else {
      lower_time = timed_batch(lower_blocks, lower_allocations, lower_limit);
      library_time = timed_batch(library_blocks, library_allocations, library);
    }
    library_first = !library_first;
    for (size_t i = 0; i < batch; ++i) {
      Kind::release(library_blocks[i], n);
      Kind::release(lower_blocks[i], n);
    }
    state.SetIterationTime(library_time);
    library_seconds += library_time;
    lower_seconds += lower_time;
    calls += static_cast<long>(batch);
  }
  const double records = static_cast<double>(calls) * n;
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["lib ns/rec"] = library_seconds * 1e9 / records;
  state.counters["low ns/rec"] = lower_seconds * 1e9 / records;
  state.counters["ratio"] = library_seconds / lower_seconds;
  state.counters["allocs/call"] =
      static_cast<double>(library_allocations) / static_cast<double>(calls);
  state.counters["low allocs"] =
      static_cast<double>(lower_allocations) / static_cast<double>(calls);
  state.counters["expected"] = static_cast<double>(result_allocations<Kind>(value));
}

// ---------------------------------------------------------------------------
// Whole calls: an instance published on a loopback server whose
// readProperties answers a prebuilt array.
// ---------------------------------------------------------------------------

zc_err_t answer_prebuilt(void *context, zs_object_t * /*object*/, const char * /*method*/,
                         int /*argc*/, evx_data_t ** /*argv*/, evx_data_t **result,
                         evx_data_t ** /*error*/) {
  *result = evx_data_hold(static_cast<evx_data_t *>(context));
  return ZCE_OK;
}

struct Loopback {
  zs_server_t *server = nullptr;
  zc_conn_t *conn = nullptr;
  zc_instance_t *handle = nullptr;

  explicit Loopback(evx_data_t *answer) {
    const char *keys[] = {"type", "service", "instance"};
    const char *values[] = {"Instance", "site/app", "default"};
    evx_name_t *name = evx_name_create(qor_sample::kDomain, 3, keys, values);
    server = zs_server_create();
    zs_publish(server, name, zc_interface_find(qor_sample::kDomain, "Instance"), nullptr, nullptr,
               answer_prebuilt, answer);
    evx_name_rele(name);
    if (zc_connect_loopback(server, &conn) != ZCE_OK ||
        qor_Instance__zav_lookup(conn, B_TRUE, &handle, 2, "service", "site/app", "instance",
                                 "default") != ZCE_OK) {
      std::fprintf(stderr, "cannot set up the loopback server\n");
      std::abort();
    }
  }
  ~Loopback() {
    zc_instance_rele(handle);
    zc_close(conn);
    zs_server_destroy(server);
  }
};

// Torn down at the end of main, before the libraries' own state goes.
std::map<int, std::unique_ptr<Loopback>> &loopbacks() {
  static std::map<int, std::unique_ptr<Loopback>> servers;
  return servers;
}

Loopback &loopback(int n) {
  auto &server = loopbacks()[n];
  if (!server) {
    server = std::make_unique<Loopback>(sample<PropertyKind>(n));
  }
  return *server;
}

template <class Call>
void run_calls(benchmark::State &state, int n, long expected, Call call) {
  long calls = 0;
  const long before = qor_bench_allocations();
  for (auto _ : state) {
    call();
    ++calls;
  }
  const long allocations = qor_bench_allocations() - before;
  state.SetItemsProcessed(static_cast<int64_t>(calls) * n);
  state.counters["t/call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["t/record"] = benchmark::Counter(
      static_cast<double>(calls) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(calls);
  state.counters["expected"] = static_cast<double>(expected);
}

void stub_call(benchmark::State &state, int n) {
  zc_instance_t *handle = loopback(n).handle;
  run_calls(state, n, result_allocations<PropertyKind>(sample<PropertyKind>(n)), [handle, n] {
    qor_Property_t *props = nullptr;
    int count = 0;
    qor_QorError_t *error = nullptr;
    if (qor_Entity_readProperties(handle, nullptr, 0, &props, &count, &error) != ZCE_OK ||
        count != n) {
      std::abort();
    }
    qor_Property_array_free(props, count);
  });
}

void raw_call(benchmark::State &state, int n) {
  zc_instance_t *handle = loopback(n).handle;
  run_calls(state, n, 0, [handle] {
    evx_data_t *args[1] = {nullptr};
    evx_data_t *result = nullptr;
    evx_data_t *error = nullptr;
    if (zc_invoke(handle, "readProperties", &result, &error, 1, args) != ZCE_OK) {
      std::abort();
    }
    evx_data_free(result);
  });
}

// ---------------------------------------------------------------------------
// Summary: the median of each benchmark (or its only run), by family, kind
// and count.
// ---------------------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) {
        continue;
      }
      const std::string name = run.run_name.function_name;
      auto known = figures_.find(name);
      if (!median && known != figures_.end() && known->second.from_median) {
        continue;
      }
      Entry &entry = figures_[name];
      entry.from_median = median;
      entry.counters.clear();
      for (const auto &[counter, value] : run.counters) {
        entry.counters[counter] = static_cast<double>(value);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nConversion of a received array into the caller's block (medians)\n");
    std::printf("%-15s %8s %12s %12s %7s %12s %10s %9s\n", "kind", "records", "lib ns/rec",
                "low ns/rec", "ratio", "allocs/call", "low allocs", "expected");
    for (const char *kind : {PropertyKind::name, StructInstanceKind::name, DecorationKind::name}) {
      for (int n : kCounts) {
        const Counters *c = find("convert", kind, n);
        if (c == nullptr) {
          continue;
        }
        std::printf("%-15s %8d %12.1f %12.1f %7.2f %12.0f %10.0f %9.0f\n", kind, n,
                    get(*c, "lib ns/rec"), get(*c, "low ns/rec"), get(*c, "ratio"),
                    get(*c, "allocs/call"), get(*c, "low allocs"), get(*c, "expected"));
      }
    }
    std::printf("\nqor_Entity_readProperties over the loopback transport (medians, per call)\n");
    std::printf("%8s %12s %12s %12s %7s %12s %10s %9s\n", "records", "call us", "platform us",
                "library us", "share", "allocs/call", "platform", "expected");
    for (int n : kCounts) {
      const Counters *call = find("call", PropertyKind::name, n);
      const Counters *raw = find("raw_call", PropertyKind::name, n);
      if (call == nullptr || raw == nullptr) {
        continue;
      }
      const double call_seconds = get(*call, "t/call");
      const double library_seconds = call_seconds - get(*raw, "t/call");
      std::printf("%8d %12.2f %12.2f %12.2f %6.0f%% %12.0f %10.0f %9.0f\n", n, call_seconds * 1e6,
                  get(*raw, "t/call") * 1e6, library_seconds * 1e6,
                  100.0 * library_seconds / call_seconds, get(*call, "allocs/call"),
                  get(*raw, "allocs/call"), get(*call, "expected"));
    }
  }

 private:
  using Counters = std::map<std::string, double>;
  struct Entry {
    Counters counters;
    bool from_median = false;
  };
  static double get(const Counters &counters, const char *name) {
    auto it = counters.find(name);
    return it != counters.end() ? it->second : 0.0;
  }
  const Counters *find(const char *family, const char *kind, int n) const {
    auto it = figures_.find(std::string(family) + "/" + kind + "/" + std::to_string(n));
    return it != figures_.end() ? &it->second.counters : nullptr;
  }
  std::map<std::string, Entry> figures_;
};

template <class Kind>
void register_conversions() {
  for (int n : kCounts) {
    const std::string suffix = std::string("/") + Kind::name + "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("convert" + suffix).c_str(), convert<Kind>, n)->UseManualTime();
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_conversions<PropertyKind>();
  register_conversions<StructInstanceKind>();
  register_conversions<DecorationKind>();
  for (int n : kCounts) {
    const std::string suffix = std::string("/") + PropertyKind::name + "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("call" + suffix).c_str(), stub_call, n)->UseRealTime();
    benchmark::RegisterBenchmark(("raw_call" + suffix).c_str(), raw_call, n)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  loopbacks().clear();
  benchmark::Shutdown();
  return 0;
}
