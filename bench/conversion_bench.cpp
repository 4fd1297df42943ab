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
//   call/Property/<n>    in alternating timed batches: the whole call,
//                        qor_Entity_readProperties over the loopback
//                        transport plus the caller's qor_Property_array_free
//                        (the benchmark's time), and its floor, the same
//                        records encoded into bytes by a plain loop and
//                        decoded straight into the caller's block
//   raw_call/Property/<n> zc_invoke of the same method plus evx_data_free:
//                        the platform alone
//
// Counters: lib ns/rec and low ns/rec (flat as n grows), ratio, allocs/call
// (every malloc/calloc/realloc of the process, see alloc_counter.c), low
// allocs, and expected (what the result itself needs: block + strings +
// vectors); for whole calls call ns/rec, floor ns/rec, their ratio, t/call,
// allocs/call and floor allocs.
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
#include "apart.h"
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

// Two sides of one measurement, one timed batch of each per iteration in
// alternating order, so that a busy machine slows both alike.
class Alternation {
 public:
  // `first` and `second` each run one batch of `calls` calls, add the
  // allocations they make to their argument and return the seconds taken.
  // Returns the first side's seconds (the benchmark's own time).
  template <class First, class Second>
  double iteration(long calls, First first, Second second) {
    double first_time = 0;
    double second_time = 0;
    if (first_leads_) {
      first_time = first(first_.allocations);
      second_time = second(second_.allocations);
    } else {
      second_time = second(second_.allocations);
      first_time = first(first_.allocations);
    }
    first_leads_ = !first_leads_;
    first_.seconds += first_time;
    second_.seconds += second_time;
    calls_ += calls;
    return first_time;
  }

  // Per record times of both sides under the given names, their ratio,
  // allocations per call of both (the first's as "allocs/call").
  void report(benchmark::State &state, int n, const char *first_time, const char *second_time,
              const char *second_allocations) const {
    const double calls = static_cast<double>(calls_);
    const double records = calls * n;
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters[first_time] = first_.seconds * 1e9 / records;
    state.counters[second_time] = second_.seconds * 1e9 / records;
    state.counters["ratio"] = first_.seconds / second_.seconds;
    state.counters["t/call"] = first_.seconds / calls;
    state.counters["allocs/call"] = static_cast<double>(first_.allocations) / calls;
    state.counters[second_allocations] = static_cast<double>(second_.allocations) / calls;
  }

 private:
  struct Side {
    double seconds = 0;
    long allocations = 0;
  };
  Side first_;
  Side second_;
  long calls_ = 0;
  bool first_leads_ = true;
};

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
  Alternation sides;
  for (auto _ : state) {
    state.SetIterationTime(sides.iteration(
        static_cast<long>(batch),
        [&](long &allocations) { return timed_batch(library_blocks, allocations, library); },
        [&](long &allocations) { return timed_batch(lower_blocks, allocations, lower_limit); }));
    for (size_t i = 0; i < batch; ++i) {
      Kind::release(library_blocks[i], n);
      Kind::release(lower_blocks[i], n);
    }
  }
  sides.report(state, n, "lib ns/rec", "low ns/rec", "low allocs");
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

// The floor of the whole call: the same records encoded into bytes by a
// plain loop (length-prefixed strings, into one buffer kept across calls)
// and decoded straight into the caller's block: one block, one heap copy of
// every string, one vector per record; the caller then releases it as it
// releases the library's result.
class PropertyFloor {
 public:
  explicit PropertyFloor(evx_data_t *value) {
    for (int i = 0; i < evx_array_count(value); ++i) {
      sources_.push_back(PropertyKind::source(evx_array_get(value, i)));
    }
  }

  qor_Property_t *round_trip(int *count) {
    encode(bytes_);
    return decode(bytes_, count);
  }

  void encode(std::vector<uint8_t> &bytes) const {
    bytes.clear();
    put_u32(bytes, static_cast<uint32_t>(sources_.size()));
    for (const PropertyKind::Source &s : sources_) {
      put_string(bytes, s.name);
      put_u32(bytes, SPT_ASTRING);
      put_u32(bytes, static_cast<uint32_t>(s.values.size()));
      for (const char *text : s.values) {
        put_string(bytes, text);
      }
    }
  }

  static qor_Property_t *decode(const std::vector<uint8_t> &bytes, int *count) {
    size_t at = 0;
    const uint32_t n = get_u32(bytes, at);
    auto *block = static_cast<qor_Property_t *>(std::calloc(n, sizeof(qor_Property_t)));
    for (uint32_t i = 0; i < n; ++i) {
      qor_Property_t &r = block[i];
      r.sp_name = get_string(bytes, at);
      r.sp_type = static_cast<qor_PropertyType_t>(get_u32(bytes, at));
      r.sp_values_count = static_cast<int>(get_u32(bytes, at));
      r.sp_values =
          static_cast<char **>(std::calloc(static_cast<size_t>(r.sp_values_count), sizeof(char *)));
      for (int v = 0; v < r.sp_values_count; ++v) {
        r.sp_values[v] = get_string(bytes, at);
      }
    }
    *count = static_cast<int>(n);
    return block;
  }

 private:
  static void put_u32(std::vector<uint8_t> &bytes, uint32_t v) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof v);
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  static void put_string(std::vector<uint8_t> &bytes, const char *text) {
    const size_t size = std::strlen(text);
    put_u32(bytes, static_cast<uint32_t>(size));
    bytes.insert(bytes.end(), text, text + size);
  }
  static uint32_t get_u32(const std::vector<uint8_t> &bytes, size_t &at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  static char *get_string(const std::vector<uint8_t> &bytes, size_t &at) {
    const uint32_t size = get_u32(bytes, at);
    char *copy = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(copy, bytes.data() + at, size);
    copy[size] = '\0';
    at += size;
    return copy;
  }

  std::vector<PropertyKind::Source> sources_;
  std::vector<uint8_t> bytes_;
};

// The floor's encoder in the server process of call_apart (its sources
// gathered once, as the in-process floor gathers them).
void encode_floor_apart(evx_data_t *value, std::vector<uint8_t> &bytes) {
  static const PropertyFloor floor(value);
  floor.encode(bytes);
}

// Runs `call` `times` times; returns the seconds taken and adds the
// allocations made to `allocations`.
template <class Call>
double timed_calls(int times, long &allocations, Call call) {
  const long before = qor_bench_allocations();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) {
    call();
  }
  const auto stop = std::chrono::steady_clock::now();
  allocations += qor_bench_allocations() - before;
  return std::chrono::duration<double>(stop - start).count();
}

// Reads all `n` properties of `handle` and releases them (the whole call as
// a caller makes it).
void read_and_release(zc_instance_t *handle, int n) {
  qor_Property_t *props = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  if (qor_Entity_readProperties(handle, nullptr, 0, &props, &count, &error) != ZCE_OK ||
      count != n) {
    std::abort();
  }
  qor_Property_array_free(props, count);
}

// Runs the whole call and its floor in alternating batches of the same
// iteration; the benchmark's own time is the call's.
template <class Call, class Floor>
void call_against_floor(benchmark::State &state, int n, Call call, Floor floor_call) {
  const int batch = batch_size(n);
  Alternation sides;
  for (auto _ : state) {
    state.SetIterationTime(sides.iteration(
        batch, [&](long &allocations) { return timed_calls(batch, allocations, call); },
        [&](long &allocations) { return timed_calls(batch, allocations, floor_call); }));
  }
  sides.report(state, n, "call ns/rec", "floor ns/rec", "floor allocs");
}

void check_and_release(qor_Property_t *props, int count, int n) {
  if (count != n) {
    std::abort();
  }
  qor_Property_array_free(props, count);
}

// The whole call (qor_Entity_readProperties over the loopback transport and
// the caller's qor_Property_array_free) and its floor, both in this process.
void whole_call(benchmark::State &state, int n) {
  zc_instance_t *handle = loopback(n).handle;
  PropertyFloor floor(sample<PropertyKind>(n));
  call_against_floor(
      state, n, [handle, n] { read_and_release(handle, n); },
      [&floor, n] {
        int count = 0;
        qor_Property_t *props = floor.round_trip(&count);
        check_and_release(props, count, n);
      });
}

// The same with each server in a process of its own: the call over the
// stream transport to a server process, the floor's bytes sent by another,
// so that neither side's heap state can help or hinder the other.
void whole_call_apart(benchmark::State &state, int n) {
  qor_apart::CallServer server(n);
  qor_apart::BytesServer floor(n);
  zc_instance_t *handle = server.handle();
  call_against_floor(
      state, n, [handle, n] { read_and_release(handle, n); },
      [&floor, n] {
        int count = 0;
        qor_Property_t *props = PropertyFloor::decode(floor.fetch(), &count);
        check_and_release(props, count, n);
      });
}

void raw_call(benchmark::State &state, int n) {
  zc_instance_t *handle = loopback(n).handle;
  auto call = [handle] {
    evx_data_t *args[1] = {nullptr};
    evx_data_t *result = nullptr;
    evx_data_t *error = nullptr;
    if (zc_invoke(handle, "readProperties", &result, &error, 1, args) != ZCE_OK) {
      std::abort();
    }
    evx_data_free(result);
  };
  const int batch = batch_size(n);
  double seconds = 0;
  long allocations = 0;
  long calls = 0;
  for (auto _ : state) {
    const double time = timed_calls(batch, allocations, call);
    state.SetIterationTime(time);
    seconds += time;
    calls += batch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(calls) * n);
  state.counters["t/call"] = seconds / static_cast<double>(calls);
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(calls);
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
    std::printf(
        "\nqor_Entity_readProperties over the loopback transport and the caller's release,"
        " against its floor (medians)\n");
    std::printf("%8s %12s %12s %7s %12s %12s %12s %12s %10s\n", "records", "call ns/rec",
                "floor ns/rec", "ratio", "call us", "allocs/call", "floor allocs", "platform us",
                "platform");
    for (int n : kCounts) {
      const Counters *call = find("call", PropertyKind::name, n);
      const Counters *raw = find("raw_call", PropertyKind::name, n);
      if (call == nullptr) {
        continue;
      }
      std::printf("%8d %12.1f %12.1f %7.2f %12.2f %12.0f %12.0f %12.2f %10.0f\n", n,
                  get(*call, "call ns/rec"), get(*call, "floor ns/rec"), get(*call, "ratio"),
                  get(*call, "t/call") * 1e6, get(*call, "allocs/call"), get(*call, "floor allocs"),
                  raw != nullptr ? get(*raw, "t/call") * 1e6 : 0.0,
                  raw != nullptr ? get(*raw, "allocs/call") : 0.0);
    }
    std::printf(
        "\nThe same with each server in a process of its own (the call over a Unix socket,"
        " the floor's bytes over a socket pair; medians)\n");
    std::printf("%8s %12s %12s %7s %12s %12s %12s\n", "records", "call ns/rec", "floor ns/rec",
                "ratio", "call us", "allocs/call", "floor allocs");
    for (int n : kCounts) {
      const Counters *call = find("call_apart", PropertyKind::name, n);
      if (call == nullptr) {
        continue;
      }
      std::printf("%8d %12.1f %12.1f %7.2f %12.2f %12.0f %12.0f\n", n, get(*call, "call ns/rec"),
                  get(*call, "floor ns/rec"), get(*call, "ratio"), get(*call, "t/call") * 1e6,
                  get(*call, "allocs/call"), get(*call, "floor allocs"));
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
  qor_apart::serve_if_child(argc, argv, PropertyKind::build, encode_floor_apart);
  register_conversions<PropertyKind>();
  register_conversions<StructInstanceKind>();
  register_conversions<DecorationKind>();
  for (int n : kCounts) {
    const std::string suffix = std::string("/") + PropertyKind::name + "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("call" + suffix).c_str(), whole_call, n)->UseManualTime();
    benchmark::RegisterBenchmark(("raw_call" + suffix).c_str(), raw_call, n)->UseManualTime();
    benchmark::RegisterBenchmark(("call_apart" + suffix).c_str(), whole_call_apart, n)
        ->UseManualTime();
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
