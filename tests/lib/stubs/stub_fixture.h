// The fixture shared by the stub tests (a scripted server with one object per
// interface, handles to them, a call recorder, a leak check at the end of
// every test) and the table of attribute readers and method stubs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "qor_client.h"
#include "scripted_server.h"
#include "stub_values.h"

namespace stub_test {

class StubTest : public ::testing::Test {
 protected:
  StubTest();
  void TearDown() override;

  zc_instance_t *handle_for(const char *ifname) const;
  zs_object_t *object_for(const char *ifname) const;

  qor_test::ScriptedServer server;
  zs_object_t *entity_object = nullptr;
  zs_object_t *service_object = nullptr;
  zs_object_t *instance_object = nullptr;
  zs_object_t *master_object = nullptr;
  qor_test::HandlePtr entity, service, instance, master;
  // Installed after the lookups above, so it starts empty.
  qor_test::CallRecorder recorder;
  qor_test::LiveCheck live;
};

// Every evx_data_free call in order, as describe() renders the value.
class ReleaseLog {
 public:
  ReleaseLog();
  ~ReleaseLog();
  ReleaseLog(const ReleaseLog &) = delete;
  ReleaseLog &operator=(const ReleaseLog &) = delete;
  std::vector<std::string> entries() const;

 private:
  static void on_release(const evx_data_t *value, void *context);
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Makes the n-th allocation of the data library from now on fail (1-based).
class FailNthAllocation {
 public:
  explicit FailNthAllocation(int n);
  ~FailNthAllocation();
  FailNthAllocation(const FailNthAllocation &) = delete;
  FailNthAllocation &operator=(const FailNthAllocation &) = delete;

 private:
  static int on_alloc(size_t size, void *context);
  std::atomic<int> left_;
};

// ---------------------------------------------------------------------------
// The outs of a stub, typed by the row that calls it. They start stale: a
// stub must overwrite the pointers and never touch count or scalar on
// failure.
// ---------------------------------------------------------------------------
inline void *const kStalePointer = reinterpret_cast<void *>(std::uintptr_t{0xdead0});
inline qor_QorError_t *const kStaleError =
    reinterpret_cast<qor_QorError_t *>(std::uintptr_t{0xbad0});
inline constexpr int kStaleCount = 7;
inline constexpr int kStaleScalar = 1;  // B_TRUE, SQORS_UNINIT

struct Outs {
  void *pointer = kStalePointer;
  int count = kStaleCount;
  int scalar = kStaleScalar;
  qor_QorError_t *error = kStaleError;
};

// Passes a typed T** to the stub and writes the result back into Outs.
template <class T>
class PointerOut {
 public:
  explicit PointerOut(Outs &outs) : outs_(outs), value_(static_cast<T *>(outs.pointer)) {}
  ~PointerOut() { outs_.pointer = const_cast<void *>(static_cast<const void *>(value_)); }
  operator T **() { return &value_; }

 private:
  Outs &outs_;
  T *value_;
};

template <class T>
class ScalarOut {
 public:
  explicit ScalarOut(Outs &outs) : outs_(outs), value_(static_cast<T>(outs.scalar)) {}
  ~ScalarOut() { outs_.scalar = static_cast<int>(value_); }
  operator T *() { return &value_; }

 private:
  Outs &outs_;
  T value_;
};

// ---------------------------------------------------------------------------
// Result shapes: how a result travels, a valid value, an empty one, one that
// cannot be converted, a check of the native result and its release.
// ---------------------------------------------------------------------------
enum class ResultKind { None, Text, NullableText, Boolean, State, Record, RecordArray, TextVector };

struct ResultShape {
  ResultKind kind;
  evx_data_t *(*valid)();
  evx_data_t *(*empty)();  // arrays only
  evx_data_t *(*unconvertible)();
  void (*check)(const Outs &outs);  // outs hold what valid() converts to
  void (*release)(Outs &outs);
};

struct StubRow {
  const char *stub;
  zc_call_kind_t call;  // ZC_CALL_GET or ZC_CALL_INVOKE
  const char *member;
  const char *ifname;  // interface of the handle it is called with
  int argc;
  bool has_error_out;
  const ResultShape *result;
  zc_err_t (*run)(zc_instance_t *handle, Outs &outs);
};

const std::vector<StubRow> &reader_rows();
const std::vector<StubRow> &method_rows();
std::vector<StubRow> all_rows();

inline void PrintTo(const StubRow &row, std::ostream *os) {
  *os << row.stub;
}

inline std::string row_name(const ::testing::TestParamInfo<StubRow> &info) {
  return info.param.stub;
}

}  // namespace stub_test
