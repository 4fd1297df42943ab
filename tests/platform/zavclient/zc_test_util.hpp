// Shared helpers of the zavclient tests.
#ifndef ZC_TEST_UTIL_HPP
#define ZC_TEST_UTIL_HPP

#include <gtest/gtest.h>

#include <memory>

#include "scripted_server.h"
#include "toy_iface.hpp"

namespace zct {

using qor_test::DataPtr;
using qor_test::HandlePtr;
using qor_test::NamePtr;

inline DataPtr str(const char *s) {
  return DataPtr(evx_data_new_string(s));
}
inline DataPtr integer(int v) {
  return DataPtr(evx_data_new_integer(v));
}

// A Status structure; `count` null leaves the nullable field without value.
inline DataPtr status(const char *label, evx_data_t *mood, const int *count = nullptr) {
  DataPtr s(evx_data_new_struct(&toy::t_Status));
  if (!s) return s;
  evx_struct_set(s.get(), "label", evx_data_new_string(label));
  evx_struct_set(s.get(), "mood", mood);
  if (count != nullptr) evx_struct_set(s.get(), "count", evx_data_new_integer(*count));
  return s;
}

inline DataPtr fault(int code, const char *message) {
  DataPtr f(evx_data_new_struct(&toy::t_Fault));
  if (!f) return f;
  evx_struct_set(f.get(), "code", evx_data_new_integer(code));
  if (message != nullptr) evx_struct_set(f.get(), "message", evx_data_new_string(message));
  return f;
}

inline DataPtr note(const char *text) {
  DataPtr n(evx_data_new_struct(&toy::t_Note));
  if (!n) return n;
  evx_struct_set(n.get(), "text", evx_data_new_string(text));
  return n;
}

// Base fixture: registers the toy interfaces, owns a scripted server, checks
// that the test leaves no value or name alive.
class ZcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toy::register_all(); }
  void SetUp() override {
    live_ = std::make_unique<qor_test::LiveCheck>();
    srv_ = std::make_unique<qor_test::ScriptedServer>();
  }
  void TearDown() override {
    srv_.reset();
    EXPECT_TRUE(live_->balanced(1000));
  }
  qor_test::ScriptedServer &srv() { return *srv_; }

  std::unique_ptr<qor_test::LiveCheck> live_;
  std::unique_ptr<qor_test::ScriptedServer> srv_;
};

// One published Derived object and a handle to it.
class DerivedTest : public ZcTest {
 protected:
  void SetUp() override {
    ZcTest::SetUp();
    obj_ = srv().publish(&toy::iface_Derived, {{"type", "Derived"}});
    h_ = srv().lookup(&toy::iface_Derived, {{"type", "Derived"}});
    ASSERT_TRUE(h_);
  }
  void TearDown() override {
    h_.reset();
    ZcTest::TearDown();
  }
  zs_object_t *obj_ = nullptr;
  HandlePtr h_;
};

}  // namespace zct

#endif
