// Required pointer arguments: a null one ends the process through the
// system's assertion handler with the fixed text and the stub's own name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "qor_client.h"

namespace {

// Not a real handle. It serves because each call below is expected to stop at the assertion before
// the handle is used.
zc_instance_t *const kHandle = reinterpret_cast<zc_instance_t *>(std::uintptr_t{0x10});
// A valid value list for the case where only the property name is null, so that the name alone
// trips the check.
const char *kValues[] = {"v"};

// The label names the test case, while the stub and the text are what the assertion report must
// contain. The text has to match the asserted expression character for character, spaces included.
struct Precondition {
  const char *label;
  const char *stub;
  const char *text;
  // A lambda without captures converts to this pointer, so each call can sit in the table and run
  // later, inside the child process.
  void (*call)();
};

void PrintTo(const Precondition &p, std::ostream *os) {
  *os << p.label;
}

// Every way each asserted stub can be called with a required argument null.
const Precondition kPreconditions[] = {
    {"createPG_pg_name", "qor_Entity_createPG", "arg0 != NULL && arg1 != NULL",
     [] {
       // Only the address of the out argument matters, so it is left unset in these calls.
       qor_QorError_t *e;
       qor_Entity_createPG(kHandle, nullptr, "t", 0, &e);
     }},
    {"createPG_pg_type", "qor_Entity_createPG", "arg0 != NULL && arg1 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_createPG(kHandle, "pg", nullptr, 0, &e);
     }},
    {"deletePG", "qor_Entity_deletePG", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_deletePG(kHandle, nullptr, &e);
     }},
    {"readPGDecorations", "qor_Entity_readPGDecorations", "arg0 != NULL",
     [] {
       qor_Decoration_t *d;
       int n;
       qor_QorError_t *e;
       qor_Entity_readPGDecorations(kHandle, nullptr, &d, &n, &e);
     }},
    {"deletePGCust", "qor_Entity_deletePGCust", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_deletePGCust(kHandle, nullptr, &e);
     }},
    {"writeProperties_null_with_count_0", "qor_Entity_writeProperties", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       // A count of 0 does not excuse a null array: the pointer is checked without regard to the
       // count.
       qor_Entity_writeProperties(kHandle, nullptr, 0, &e);
     }},
    {"writeProperties_null_with_count_1", "qor_Entity_writeProperties", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_writeProperties(kHandle, nullptr, 1, &e);
     }},
    {"readProperty", "qor_Entity_readProperty", "arg0 != NULL",
     [] {
       qor_Property_t *p;
       qor_QorError_t *e;
       qor_Entity_readProperty(kHandle, nullptr, &p, &e);
     }},
    {"writeProperty_prop_name", "qor_Entity_writeProperty", "arg0 != NULL && arg2 != NULL",
     [] {
       qor_QorError_t *e;
       // Numbering starts after the handle: arg0 is the name, arg1 the type and arg2 the value
       // list. The type is no pointer, which is why arg1 is missing from the text.
       qor_Entity_writeProperty(kHandle, nullptr, SPT_ASTRING, kValues, 1, &e);
     }},
    {"writeProperty_values_with_count_0", "qor_Entity_writeProperty",
     "arg0 != NULL && arg2 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_writeProperty(kHandle, "p", SPT_ASTRING, nullptr, 0, &e);
     }},
    // The type is checked by conversion, after the preconditions.
    {"writeProperty_values_bad_type", "qor_Entity_writeProperty", "arg0 != NULL && arg2 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_writeProperty(kHandle, "p", static_cast<qor_PropertyType_t>(7), nullptr, 0, &e);
     }},
    {"deleteProperty", "qor_Entity_deleteProperty", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_deleteProperty(kHandle, nullptr, &e);
     }},
    {"readPropertyDecorations", "qor_Entity_readPropertyDecorations", "arg0 != NULL",
     [] {
       qor_Decoration_t *d;
       int n;
       qor_QorError_t *e;
       qor_Entity_readPropertyDecorations(kHandle, nullptr, &d, &n, &e);
     }},
    {"deletePropertyCust", "qor_Entity_deletePropertyCust", "arg0 != NULL",
     [] {
       qor_QorError_t *e;
       qor_Entity_deletePropertyCust(kHandle, nullptr, &e);
     }},
    {"getCommonName", "qor_Entity_getCommonName", "arg0 != NULL",
     [] {
       char *s;
       qor_QorError_t *e;
       qor_Entity_getCommonName(kHandle, nullptr, &s, &e);
     }},
    {"getDescription", "qor_Entity_getDescription", "arg0 != NULL",
     [] {
       char *s;
       qor_QorError_t *e;
       qor_Entity_getDescription(kHandle, nullptr, &s, &e);
     }},
    {"getPGTemplates", "qor_Entity_getPGTemplates", "arg0 != NULL",
     [] {
       qor_PGTemplate_t *t;
       int n;
       qor_QorError_t *e;
       qor_Entity_getPGTemplates(kHandle, nullptr, &t, &n, &e);
     }},
    {"getPropTemplates_pg_name", "qor_Entity_getPropTemplates",
     "arg0 != NULL && arg1 != NULL && arg2 != NULL",
     [] {
       qor_PropTemplate_t *t;
       int n;
       qor_QorError_t *e;
       qor_Entity_getPropTemplates(kHandle, nullptr, "t", "C", &t, &n, &e);
     }},
    {"getPropTemplates_pg_type", "qor_Entity_getPropTemplates",
     "arg0 != NULL && arg1 != NULL && arg2 != NULL",
     [] {
       qor_PropTemplate_t *t;
       int n;
       qor_QorError_t *e;
       qor_Entity_getPropTemplates(kHandle, "pg", nullptr, "C", &t, &n, &e);
     }},
    {"getPropTemplates_locale", "qor_Entity_getPropTemplates",
     "arg0 != NULL && arg1 != NULL && arg2 != NULL",
     [] {
       qor_PropTemplate_t *t;
       int n;
       qor_QorError_t *e;
       qor_Entity_getPropTemplates(kHandle, "pg", "t", nullptr, &t, &n, &e);
     }},
    {"readSnapshotProperty", "qor_Instance_readSnapshotProperty", "arg0 != NULL",
     [] {
       qor_Property_t *p;
       qor_QorError_t *e;
       // Both of the arguments after the handle are null, yet the expected text names arg0 alone;
       // the second is not part of the precondition.
       qor_Instance_readSnapshotProperty(kHandle, nullptr, nullptr, &p, &e);
     }},
};

// The handler's report: "file:line: function: Assertion `text' failed."
std::string report(const Precondition &p) {
  // For deletePG this gives ": qor_Entity_deletePG: Assertion `arg0 != NULL' failed". The string
  // is matched as a regular expression anywhere in the output, so a future text with characters
  // such as parentheses or "*" would need escaping.
  return std::string(": ") + p.stub + ": Assertion `" + p.text + "' failed";
}

class PreconditionDeathTest : public ::testing::TestWithParam<Precondition> {
 protected:
  // In this style the child starts the test program afresh and runs only this test up to the death
  // statement, instead of continuing from a bare fork. It must be set before EXPECT_DEATH.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(PreconditionDeathTest, NullArgumentFailsTheAssertion) {
  EXPECT_DEATH(GetParam().call(), report(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Stubs, PreconditionDeathTest, ::testing::ValuesIn(kPreconditions),
                         [](const auto &test_case) { return std::string(test_case.param.label); });

// The outs are cleared before the check: the child looks at them from its
// abort handler and says so after the assertion report.
template <class T>
T *g_result = nullptr;
// Globals, because a signal handler gets no argument through which it could reach the outs.
int g_count = 0;
qor_QorError_t *g_error = nullptr;
// Hides the type of the result, so that the one handler, which is no template, can test a result
// of any type.
bool (*g_result_cleared)() = nullptr;

// Runs in the dying child after the assertion has printed its report. It keeps to write and _exit,
// which may be called from a signal handler, unlike stdio. Both exit codes are nonzero, as a death
// test demands, so the printed text decides the outcome.
void report_outs(int /*signal*/) {
  const bool cleared = g_result_cleared() && g_error == nullptr && g_count == 7;
  const char *text = cleared ? "outs cleared, count kept\n" : "outs not cleared\n";
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) _exit(4);
  _exit(3);
}

template <class T>
T **watch_outs() {
  // The outs start as non-null junk and are never dereferenced; a stub that skipped the clearing
  // would leave them as they are.
  g_result<T> = reinterpret_cast<T *>(std::uintptr_t{0xdead0});
  g_result_cleared = [] { return g_result<T> == nullptr; };
  g_count = 7;
  g_error = reinterpret_cast<qor_QorError_t *>(std::uintptr_t{0xbad0});
  std::signal(SIGABRT, report_outs);
  return &g_result<T>;
}

// watch_outs runs while the arguments are evaluated, so the junk values and the handler are in
// place before the stub starts. This happens inside the death statement, so the parent keeps its
// own SIGABRT handling.
TEST(PreconditionOutsDeathTest, OutsAreClearedBeforeTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qor_Entity_getPropTemplates(kHandle, "pg", nullptr, "C", watch_outs<qor_PropTemplate_t>(),
                                    &g_count, &g_error);
      },
      "Assertion `arg0 != NULL && arg1 != NULL && arg2 != NULL' failed.*outs cleared, count kept");
  // This stub takes no count, so g_count simply keeps the 7 from watch_outs and the same handler
  // can be used. The ".*" has to span the line break between the report and the handler's text.
  EXPECT_DEATH(
      { qor_Entity_readProperty(kHandle, nullptr, watch_outs<qor_Property_t>(), &g_error); },
      "Assertion `arg0 != NULL' failed.*outs cleared, count kept");
  EXPECT_DEATH({ qor_Entity_getCommonName(kHandle, nullptr, watch_outs<char>(), &g_error); },
               "Assertion `arg0 != NULL' failed.*outs cleared, count kept");
}

}  // namespace
