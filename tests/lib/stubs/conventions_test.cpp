// What every attribute reader and method stub shares: the one runtime call it
// makes, the outs it clears, converts or leaves alone, the error record, the
// statuses passed through, empty and unconvertible results. One row per stub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stub_fixture.h"

namespace stub_test {
namespace {

using ::testing::ValuesIn;

// Runs one set of cases over the whole stub table. A row names the runtime call, the member and
// the result kind, and its `run` calls the stub with outs that start out stale, so an untouched
// out can be told from a cleared one. The predicates below decide which outs a case may look at
// for a given row.
class EveryStub : public StubTest, public ::testing::WithParamInterface<StubRow> {
 protected:
  const StubRow &row() const { return GetParam(); }
  zc_instance_t *handle() const { return handle_for(row().ifname); }
  bool has_result() const { return row().result->kind != ResultKind::None; }
  // These two kinds hand back a count besides the pointer; for the other kinds `outs.count` means
  // nothing.
  bool is_array() const {
    return row().result->kind == ResultKind::RecordArray ||
           row().result->kind == ResultKind::TextVector;
  }
  // Boolean and State results land in `outs.scalar`, the others in `outs.pointer`.
  bool is_scalar() const {
    return row().result->kind == ResultKind::Boolean || row().result->kind == ResultKind::State;
  }

  // After any call that did not succeed: pointer outs null, count and
  // scalar as the caller left them.
  void expect_failure_outs(const Outs &outs) const {
    // A scalar stub has no pointer out and a stub without result has no out at all, so there is
    // nothing to find cleared.
    if (has_result() && !is_scalar()) {
      EXPECT_EQ(outs.pointer, nullptr);
    }
    // After a failure the count still holds what the caller put there, so callers must go by the
    // status or the null pointer, not by the count.
    if (is_array()) {
      EXPECT_EQ(outs.count, kStaleCount);
    }
    if (is_scalar()) {
      EXPECT_EQ(outs.scalar, kStaleScalar);
    }
  }
  void expect_no_error_record(const Outs &outs) const {
    // A stub without an error parameter never touches `outs.error`, so only rows that have one can
    // be held to null here.
    if (row().has_error_out) {
      EXPECT_EQ(outs.error, nullptr);
    }
  }
};

// The same rows, narrowed to the stubs a case applies to.
class StubsWithErrorOut : public EveryStub {};
class StubsWithResult : public EveryStub {};
class StubsWithArrayResult : public EveryStub {};

// The scripted status is a failure, so the case needs no result value and looks only at what the
// stub passed to the runtime.
TEST_P(EveryStub, MakesExactlyOneRuntimeCallOfItsShape) {
  recorder.answer(row().call, ZCE_SERVER_NOTFOUND);
  Outs outs;
  EXPECT_EQ(row().run(handle(), outs), ZCE_SERVER_NOTFOUND);

  ASSERT_EQ(recorder.size(), 1u);
  const qor_test::RecordedCall &call = recorder.last();
  EXPECT_EQ(call.kind, row().call);
  EXPECT_EQ(call.handle, handle());
  EXPECT_EQ(call.member, row().member);
  // A stub without a result passes a null result slot, and one without an error parameter a null
  // error slot, so the runtime is not asked for a value nobody would release.
  EXPECT_EQ(call.result_null(), !has_result()) << "result slot";
  EXPECT_EQ(call.error_null(), !row().has_error_out) << "error slot";
  EXPECT_EQ(call.argc, row().argc);
  // No arguments means a null argv, not a pointer to an empty array.
  EXPECT_EQ(call.argv_null(), row().argc == 0);
}

// Takes the whole way through the scripted server and then compares the request the server saw
// with the row, where the case above looks at the runtime call itself.
TEST_P(EveryStub, ConvertsTheServersResult) {
  if (has_result()) {
    server.answer_value(row().result->valid());
  } else {
    // A method without a result is answered by its status alone.
    server.answer_status(ZCE_OK);
  }
  Outs outs;
  ASSERT_EQ(row().run(handle(), outs), ZCE_OK);
  expect_no_error_record(outs);
  if (has_result()) row().result->check(outs);
  // The converted result belongs to the caller. It can go now, as the checks below read only the
  // server's log.
  row().result->release(outs);

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.last_request().member, row().member);
  // Attribute readers must arrive as a get, methods as an invocation.
  EXPECT_EQ(server.last_request().is_get, row().call == ZC_CALL_GET);
  EXPECT_EQ(server.last_request().object, object_for(row().ifname)) << "the handle's own object";
}

// ZCE_SERVER_OBJECT is the one status that comes with an error record. The result outs still
// follow the failure rule, and the caller frees the record.
TEST_P(StubsWithErrorOut, DeliversTheErrorObjectAsAFreshRecord) {
  server.answer_error(qor_error(SEC_DENIED, SET_PROPERTY, "the aux", "the message"));
  Outs outs;
  ASSERT_EQ(row().run(handle(), outs), ZCE_SERVER_OBJECT);
  expect_failure_outs(outs);
  ASSERT_NE(outs.error, nullptr);
  // Not null and not the stale pointer either: the stub wrote a record of its own.
  ASSERT_NE(outs.error, kStaleError);
  EXPECT_EQ(outs.error->sqe_error, SEC_DENIED);
  EXPECT_EQ(outs.error->sqe_target, SET_PROPERTY);
  EXPECT_STREQ(outs.error->sqe_aux, "the aux");
  EXPECT_STREQ(outs.error->sqe_message, "the message");
  qor_QorError_free(outs.error);
}

// Both texts are optional. Absent ones become null pointers in a record that is otherwise
// complete, so readers must test them before use.
TEST_P(StubsWithErrorOut, ErrorObjectWithoutAuxOrMessage) {
  server.answer_error(qor_error(SEC_INVALID, SET_NONE, nullptr, nullptr));
  Outs outs;
  ASSERT_EQ(row().run(handle(), outs), ZCE_SERVER_OBJECT);
  ASSERT_NE(outs.error, nullptr);
  EXPECT_EQ(outs.error->sqe_error, SEC_INVALID);
  EXPECT_EQ(outs.error->sqe_aux, nullptr);
  EXPECT_EQ(outs.error->sqe_message, nullptr);
  qor_QorError_free(outs.error);
}

// The wire cannot carry these error objects; the recorder hands them over.
TEST_P(StubsWithErrorOut, UnconvertibleErrorObjectIsOutOfMemory) {
  // Declared ahead of the error objects so that it is still there when the stubs try to convert
  // them.
  ForeignMember foreign_code("ErrorCode");
  // Three ways to fail: a code that is not in the ErrorCode table, a required member left out, and
  // a failure after an earlier member was already converted. `poke` puts in the values that do not
  // fit their member.
  const std::vector<evx_data_t *> bad_errors = {
      Struct("QorError")
          .poke("error", foreign_code.get())
          .set("target", member("ErrorTarget", 1))
          .set("message", text("m"))
          .take(),
      Struct("QorError").set("target", member("ErrorTarget", 1)).take(),  // no "error"
      // "aux" converted, then "message" of the wrong kind: aux must not leak.
      Struct("QorError")
          .set("error", member("ErrorCode", 1))
          .set("target", member("ErrorTarget", 1))
          .set("aux", text("a"))
          .poke("message", evx_data_new_integer(1))
          .take(),
  };
  for (evx_data_t *bad : bad_errors) {
    SCOPED_TRACE(describe(bad));
    recorder.answer(row().call, ZCE_SERVER_OBJECT, nullptr, bad);
    Outs outs;
    // The status changes from ZCE_SERVER_OBJECT to ZCE_CLIENT_NOMEM: a caller who sees
    // ZCE_SERVER_OBJECT goes on to read the record, and here there is none.
    EXPECT_EQ(row().run(handle(), outs), ZCE_CLIENT_NOMEM);
    EXPECT_EQ(outs.error, nullptr);
    expect_failure_outs(outs);
  }
}

// ZCE_OK and ZCE_SERVER_OBJECT are left out of the list because they make the stub convert
// something; the statuses here must come back without any conversion.
TEST_P(EveryStub, PassesOtherStatusesThroughUnchanged) {
  for (zc_err_t status :
       {ZCE_SERVER_NOMEM, ZCE_SERVER_NOTFOUND, ZCE_SERVER_PRIV, ZCE_SERVER_SYSTEM,
        ZCE_SERVER_EXISTS, ZCE_SERVER_MISMATCH, ZCE_SERVER_ILLEGAL, ZCE_CLIENT_NOMEM,
        ZCE_CLIENT_NOTFOUND, ZCE_CLIENT_SYSTEM, ZCE_CLIENT_MISMATCH, ZCE_CLIENT_CONNERR}) {
    SCOPED_TRACE(status);
    recorder.answer(row().call, status);
    Outs outs;
    EXPECT_EQ(row().run(handle(), outs), status);
    expect_failure_outs(outs);
    expect_no_error_record(outs);
  }
}

// The same rule with the status sent by the server instead of scripted in the recorder, so it also
// passes through the runtime.
TEST_P(EveryStub, StatusFromTheServerIsPassedThrough) {
  server.answer_status(ZCE_SERVER_PRIV);
  Outs outs;
  EXPECT_EQ(row().run(handle(), outs), ZCE_SERVER_PRIV);
  expect_failure_outs(outs);
  expect_no_error_record(outs);
}

// An empty array still gives a non-null pointer with a count of 0. That keeps null as the mark of
// a failure, and the caller releases the array as any other.
TEST_P(StubsWithArrayResult, EmptyArrayIsASuccess) {
  server.answer_value(row().result->empty());
  Outs outs;
  ASSERT_EQ(row().run(handle(), outs), ZCE_OK);
  EXPECT_NE(outs.pointer, nullptr);
  EXPECT_NE(outs.pointer, kStalePointer);
  EXPECT_EQ(outs.count, 0);
  expect_no_error_record(outs);
  row().result->release(outs);
}

// The call itself succeeded, so the stub has to turn ZCE_OK into a failure. It must also free what
// it had converted so far, and the outs look as after a refused call.
TEST_P(StubsWithResult, UnconvertibleResultIsOutOfMemoryAndLeavesNothing) {
  recorder.answer(row().call, ZCE_OK, row().result->unconvertible());
  Outs outs;
  EXPECT_EQ(row().run(handle(), outs), ZCE_CLIENT_NOMEM);
  expect_failure_outs(outs);
  expect_no_error_record(outs);
}

TEST_P(StubsWithResult, ResultOfTheWrongKindIsOutOfMemory) {
  // An unsigned integer fits none of the result kinds in the table, so one value serves for every
  // row.
  recorder.answer(row().call, ZCE_OK, evx_data_new_uinteger(9));
  Outs outs;
  EXPECT_EQ(row().run(handle(), outs), ZCE_CLIENT_NOMEM);
  expect_failure_outs(outs);
  expect_no_error_record(outs);
}

// Only a nullable result may come back without value.
TEST_P(StubsWithResult, MissingResult) {
  recorder.answer(row().call, ZCE_OK, nullptr);
  Outs outs;
  // For nullable text, null together with ZCE_OK is a real answer. The caller can tell it from a
  // failure by the status only.
  if (row().result->kind == ResultKind::NullableText) {
    EXPECT_EQ(row().run(handle(), outs), ZCE_OK);
    EXPECT_EQ(outs.pointer, nullptr);
  } else {
    EXPECT_EQ(row().run(handle(), outs), ZCE_CLIENT_NOMEM);
    expect_failure_outs(outs);
  }
  expect_no_error_record(outs);
}

// The stub releases the result value and the error value exactly once.
TEST_P(StubsWithErrorOut, ReleasesWhatItReceivedOnce) {
  evx_data_t *error = qor_error(SEC_BADVALUE, SET_VALUE, nullptr, "m");
  evx_data_t *result = has_result() ? row().result->valid() : nullptr;
  qor_test::ReleaseCounter releases;
  recorder.answer(row().call, ZCE_SERVER_OBJECT, nullptr, error);
  Outs outs;
  ASSERT_EQ(row().run(handle(), outs), ZCE_SERVER_OBJECT);
  // Counted before the record is freed, so the one release is the stub's and the record does not
  // depend on the value any more.
  EXPECT_EQ(releases.count(error), 1);
  qor_QorError_free(outs.error);

  if (result != nullptr) {
    recorder.answer(row().call, ZCE_OK, result);
    Outs converted;
    ASSERT_EQ(row().run(handle(), converted), ZCE_OK);
    // Read before the row's own release, which frees the converted copy and must not be what
    // releases the value.
    EXPECT_EQ(releases.count(result), 1);
    row().result->release(converted);
  }
}

// A count the caller's int cannot hold: refused before anything is allocated
// or an element is read (the value has no elements at all). The data library
// keeps its own count, so the value is still released as the empty array it is.
TEST_P(StubsWithArrayResult, ElementCountBeyondIntIsOutOfMemory) {
  // 0x80000000 is 2147483648, one more than INT_MAX and so the first count to refuse. 0xFFFFFFFF
  // is the largest; cast to int it would typically come out as -1.
  for (unsigned huge : {0x80000000u, 0xFFFFFFFFu}) {
    evx_data_t *empty = row().result->empty();
    // Only the counts the stub reads are changed. A stub that believed them would allocate for, or
    // walk over, elements that do not exist.
    empty->d_rsize = empty->d_size = huge;
    recorder.answer(row().call, ZCE_OK, empty);
    Outs outs;
    EXPECT_EQ(row().run(handle(), outs), ZCE_CLIENT_NOMEM) << huge;
    expect_failure_outs(outs);
  }
}

// Copies the rows that satisfy `keep`, in table order. It takes a plain function pointer, so the
// lambdas below cannot capture anything.
std::vector<StubRow> rows_where(bool (*keep)(const StubRow &)) {
  std::vector<StubRow> kept;
  for (const StubRow &row : all_rows()) {
    if (keep(row)) kept.push_back(row);
  }
  return kept;
}

// A case runs only for the fixture it is written for: the narrowed fixtures inherit the helpers of
// EveryStub, not its cases. Each therefore needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Stubs, EveryStub, ValuesIn(all_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Stubs, StubsWithErrorOut,
                         ValuesIn(rows_where([](const StubRow &r) { return r.has_error_out; })),
                         row_name);
// Same condition as has_result(), written out because no fixture object exists yet when the rows
// are chosen.
INSTANTIATE_TEST_SUITE_P(Stubs, StubsWithResult, ValuesIn(rows_where([](const StubRow &r) {
                           return r.result->kind != ResultKind::None;
                         })),
                         row_name);
// Same condition as is_array(). A new array kind has to be added in both places, or its rows miss
// the array cases or the check of the count.
INSTANTIATE_TEST_SUITE_P(Stubs, StubsWithArrayResult, ValuesIn(rows_where([](const StubRow &r) {
                           return r.result->kind == ResultKind::RecordArray ||
                                  r.result->kind == ResultKind::TextVector;
                         })),
                         row_name);

// ---------------------------------------------------------------------------
// Particular cases
// ---------------------------------------------------------------------------
using ParticularCases = StubTest;

// The failure rule once more on a direct call with a count of 7: the pointer is cleared, the 7
// stays, and the error record is filled.
TEST_F(ParticularCases, DependenciesAnsweredWithAnErrorKeepTheCount) {
  server.answer_error(qor_error(SEC_NOTFOUND, SET_NONE, nullptr, nullptr));
  qor_Dependency_t *deps = static_cast<qor_Dependency_t *>(kStalePointer);
  int count = 7;
  qor_QorError_t *error = nullptr;
  EXPECT_EQ(qor_Entity_get_dependencies(instance.get(), &deps, &count, &error), ZCE_SERVER_OBJECT);
  EXPECT_EQ(deps, nullptr);
  EXPECT_EQ(count, 7);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->sqe_error, SEC_NOTFOUND);
  qor_QorError_free(error);
}

// The reader is declared for Entity but takes service and instance handles too. The request must
// go to the object behind the handle, whichever kind it is.
TEST_F(ParticularCases, InheritedReaderOnEachKindOfHandle) {
  for (zc_instance_t *handle : {entity.get(), service.get(), instance.get()}) {
    server.answer_value(text("svc:/svc:default"));
    char *fmri = nullptr;
    ASSERT_EQ(qor_Entity_get_fmri(handle, &fmri), ZCE_OK);
    EXPECT_STREQ(fmri, "svc:/svc:default");
    // The text is a plain malloc'd string, freed with free and not with a record function.
    std::free(fmri);
    EXPECT_EQ(server.last_request().object, handle == entity.get()    ? entity_object
                                            : handle == service.get() ? service_object
                                                                      : instance_object);
  }
}

// Both interfaces have an "instances" attribute of different types: the
// handle decides which one is read.
TEST_F(ParticularCases, InstancesOfServiceAndOfMaster) {
  server.answer_value(texts({"default", "other"}));
  char **names = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Service_get_instances(service.get(), &names, &count, &error), ZCE_OK);
  EXPECT_EQ(count, 2);
  // Must come before the next call, which overwrites `count`, the length this release needs.
  string_array_free(names, count);
  EXPECT_EQ(server.last_request().object, service_object);

  server.answer_value(array_of("StructInstance_array", {struct_instance(0)}));
  qor_StructInstance_t *instances = nullptr;
  ASSERT_EQ(qor_Master_get_instances(master.get(), &instances, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(instances[0].ssi_state, SQORS_ONLINE);
  EXPECT_EQ(instances[0].ssi_stime.tv_sec, 7);
  // The object name inside the record is converted too, and must read the same as the name of the
  // instance it stands for.
  EXPECT_EQ(qor_test::name_text(instances[0].ssi_objectName),
            qor_test::name_text(zc_instance_name(instance.get())));
  qor_StructInstance_array_free(instances, count);
  EXPECT_EQ(server.last_request().object, master_object);
}

// The stubs do not look at the handle's interface: the runtime refuses a
// member it lacks, and that status comes back unchanged.
TEST_F(ParticularCases, MemberMissingFromTheHandlesInterface) {
  qor_StructService_t *services = static_cast<qor_StructService_t *>(kStalePointer);
  int count = 7;
  qor_QorError_t *error = kStaleError;
  EXPECT_EQ(qor_Master_get_services(instance.get(), &services, &count, &error),
            ZCE_CLIENT_NOTFOUND);
  EXPECT_EQ(services, nullptr);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(error, nullptr);
  error = kStaleError;
  EXPECT_EQ(qor_Instance_enable(service.get(), B_TRUE, &error), ZCE_CLIENT_NOTFOUND);
  EXPECT_EQ(error, nullptr);
  // Both refusals came from the client side: nothing was sent to the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// The optional text is added to an otherwise valid state and has to show up in the record.
TEST_F(ParticularCases, ExtendedStateWithAuxiliaryState) {
  evx_data_t *value = extended_state();
  ASSERT_EQ(evx_struct_set(value, "auxstate", text("starting")), 0);
  server.answer_value(value);
  qor_ExtendedState_t *state = nullptr;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Instance_get_ex_state(instance.get(), &state, &error), ZCE_OK);
  EXPECT_STREQ(state->ses_auxstate, "starting");
  qor_ExtendedState_free(state);
}

// Each record holds enumerations and a string array with a count of its own, here 2 targets. The
// single array release at the end frees the nested strings as well.
TEST_F(ParticularCases, RecordArrayResultWithNestedMembers) {
  server.answer_value(array_of("Dependency_array", {dependency(0)}));
  qor_Dependency_t *deps = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Entity_get_dependencies(instance.get(), &deps, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(deps[0].sd_grouping, SDG_REQUIRE_ANY);
  EXPECT_EQ(deps[0].sd_restartOn, SDR_REFRESH);
  ASSERT_EQ(deps[0].sd_target_count, 2);
  EXPECT_STREQ(deps[0].sd_target[1], "svc:/b");
  qor_Dependency_array_free(deps, count);
}

// With 300 elements numbered from 0, the last is "e299" at index 299. Finding it there shows that
// no element was lost or moved.
TEST_F(ParticularCases, ManyElements) {
  std::vector<evx_data_t *> elements;
  for (int i = 0; i < 300; ++i) elements.push_back(property_group(i));
  server.answer_value(array_of("PropertyGroup_array", elements));
  qor_PropertyGroup_t *pgs = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Entity_get_pgs(instance.get(), &pgs, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 300);
  EXPECT_STREQ(pgs[299].spg_name, "e299");
  EXPECT_EQ(pgs[299].spg_flags, 3u);
  qor_PropertyGroup_array_free(pgs, count);
}

}  // namespace
}  // namespace stub_test
