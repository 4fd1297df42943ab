/*
 * Shared ground for tests that run client stubs against an in-process server. The fixture
 * publishes four objects, looks up a handle for each and checks in teardown that nothing is left
 * over. Two hook classes record value releases and make a chosen allocation fail. The rest is
 * data: a ResultShape says how to build a good, an empty and an unconvertible reply and how to
 * check and free what the stub hands back, and the row tables tie each stub to its interface, its
 * shape and a lambda that calls it. A test takes a row, finds the handle by the row's interface
 * name and calls through an Outs, which the shape then checks and releases.
 */
#include "stub_fixture.h"

#include <cstdlib>
#include <cstring>

namespace stub_test {

using qor_test::Pairs;

namespace {

// Each name set is used twice, to publish and to look up, so both sides agree by construction. The
// service pairs also occur in the instance name, which leaves the "type" pair to tell those two
// apart.
constexpr Pairs kEntityName = {{"type", "Entity"}};
constexpr Pairs kServiceName = {{"type", "Service"}, {"service", "svc"}};
constexpr Pairs kInstanceName = {{"type", "Instance"}, {"service", "svc"}, {"instance", "default"}};
constexpr Pairs kMasterName = {{"type", "Master"}};

}  // namespace

// Objects have to be published before the lookups can find them. The recorder is cleared and the
// live check taken last, so the traffic and the handles of the setup belong to the starting point
// and not to what the test is measured on.
StubTest::StubTest() {
  entity_object = server.publish(interface("Entity"), kEntityName);
  service_object = server.publish(interface("Service"), kServiceName);
  instance_object = server.publish(interface("Instance"), kInstanceName);
  master_object = server.publish(interface("Master"), kMasterName);
  entity = server.lookup(interface("Entity"), kEntityName);
  service = server.lookup(interface("Service"), kServiceName);
  instance = server.lookup(interface("Instance"), kInstanceName);
  master = server.lookup(interface("Master"), kMasterName);
  // GoogleTest does not allow ASSERT macros in a constructor. A failed lookup is therefore a
  // non-fatal failure, and the test body still runs with an empty handle.
  EXPECT_TRUE(entity && service && instance && master);
  recorder.clear();
  live = qor_test::LiveCheck();
}

// Runs while the fixture's handles still exist, just as they did when the live check was taken, so
// they do not upset the balance. Recorder and request log are emptied first, because values they
// still hold could otherwise be counted as left behind.
void StubTest::TearDown() {
  recorder.clear();
  server.clear_requests();
  EXPECT_EQ(server.unanswered(), 0u);
  EXPECT_TRUE(live.balanced(200));
}

// Compares by content, so the name may come from a row table or a test. A name other than the
// first three, a misspelt one included, yields the master handle. The pointer is the one held by
// the fixture member.
zc_instance_t *StubTest::handle_for(const char *ifname) const {
  if (std::strcmp(ifname, "Entity") == 0) return entity.get();
  if (std::strcmp(ifname, "Service") == 0) return service.get();
  if (std::strcmp(ifname, "Instance") == 0) return instance.get();
  return master.get();
}

// Server-side counterpart of handle_for with the same fallback to master. Keep the two chains in
// step, or a test would set up one object and call another.
zs_object_t *StubTest::object_for(const char *ifname) const {
  if (std::strcmp(ifname, "Entity") == 0) return entity_object;
  if (std::strcmp(ifname, "Service") == 0) return service_object;
  if (std::strcmp(ifname, "Instance") == 0) return instance_object;
  return master_object;
}

// The hook keeps a raw pointer to this object, so the log must stay at its address until the
// destructor takes the hook out.
ReleaseLog::ReleaseLog() {
  evx_set_release_hook(&on_release, this);
}
ReleaseLog::~ReleaseLog() {
  // Clears the hook instead of putting back an earlier one. Logs should not be nested: the end of
  // the inner one would also stop the outer one.
  evx_set_release_hook(nullptr, nullptr);
}

// Static because the hook takes a plain function, with the object passed as the context. The text
// is made while the value can still be read, as only the description outlives the release. It is
// made before locking, since std::mutex is not recursive and a release inside describe would come
// back here.
void ReleaseLog::on_release(const evx_data_t *value, void *context) {
  auto *self = static_cast<ReleaseLog *>(context);
  std::string entry = describe(value);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->entries_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so a caller can walk it while other threads go on releasing
// values.
std::vector<std::string> ReleaseLog::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// n counts from 1 and starts with the first allocation after construction. With n = 0 the counter
// is already past the value that triggers a failure, so no allocation is picked.
FailNthAllocation::FailNthAllocation(int n) : left_(n) {
  evx_set_alloc_hook(&on_alloc, this);
}
FailNthAllocation::~FailNthAllocation() {
  evx_set_alloc_hook(nullptr, nullptr);
}

int FailNthAllocation::on_alloc(size_t /*size*/, void *context) {
  // fetch_sub returns the value before the subtraction. For n = 3 the calls see 3, 2, 1, 0 and so
  // on, and only the third returns 1. Reading and counting down are one step, so two threads
  // cannot both take the failing turn.
  return static_cast<FailNthAllocation *>(context)->left_.fetch_sub(1) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Result shapes
// ---------------------------------------------------------------------------
namespace {

// Used as a maker in the shapes below: the reply carries a null pointer and not an empty string or
// array.
evx_data_t *no_value() {
  return nullptr;
}
void release_nothing(Outs & /*outs*/) {}

const char *const kText = "text of the result";

// The members are, in order, the kind, the makers of a valid, an empty and an unconvertible value,
// the check and the release. An integer serves as the unconvertible value because it is not a
// string at all.
const ResultShape kTextShape{ResultKind::Text,
                             [] { return text(kText); },
                             no_value,
                             [] { return evx_data_new_integer(5); },
                             [](const Outs &o) {
                               // ASSERT returns from this lambda only. It keeps the next line from
                               // reading through null, but a caller that must stop as well has to
                               // ask GoogleTest for a fatal failure.
                               ASSERT_NE(o.pointer, nullptr);
                               EXPECT_STREQ(static_cast<const char *>(o.pointer), kText);
                             },
                             [](Outs &o) { std::free(o.pointer); }};

// Differs from kTextShape in the kind alone, so the kind is what tells a test that a null text is
// to be treated differently. It copies members of kTextShape and must stay below it, as objects in
// one source file are initialized in order of definition.
const ResultShape kNullableTextShape{
    ResultKind::NullableText, kTextShape.valid, no_value,
    kTextShape.unconvertible, kTextShape.check, kTextShape.release};

const ResultShape kBooleanShape{ResultKind::Boolean,
                                [] { return evx_data_new_boolean(B_FALSE); },
                                no_value,
                                [] { return text("false"); },
                                [](const Outs &o) { EXPECT_EQ(o.scalar, B_FALSE); },
                                release_nothing};

const ResultShape kStateShape{ResultKind::State,
                              [] { return member("QORState", SQORS_ONLINE); },
                              no_value,
                              [] {
                                // The static keeps the ForeignMember alive after the lambda
                                // returns. A plain local would be destroyed before the caller
                                // could use the value obtained from it.
                                static ForeignMember foreign("QORState");
                                return foreign.get();
                              },
                              [](const Outs &o) { EXPECT_EQ(o.scalar, SQORS_ONLINE); },
                              release_nothing};

// Single records: the unconvertible value fails after its first members were
// converted, so a converter that leaks them shows under ASan.
const ResultShape kExtendedStateShape{
    ResultKind::Record,
    extended_state,
    no_value,
    [] {
      // auxstate is set here although the valid value leaves it null. It gives the converter a
      // string to copy, and so something to free, before it meets the missing member.
      return Struct("ExtendedState")
          .set("state", member("QORState", 5))
          .set("nextState", member("QORState", 0))
          .set("auxstate", text("aux"))
          .take();  // no "stime"
    },
    [](const Outs &o) {
      ASSERT_NE(o.pointer, nullptr);
      const auto *r = static_cast<const qor_ExtendedState_t *>(o.pointer);
      EXPECT_EQ(r->ses_state, SQORS_ONLINE);
      EXPECT_EQ(r->ses_nextState, SQORS_NONE);
      EXPECT_EQ(r->ses_auxstate, nullptr);
      // Seconds and nanoseconds differ, as do the two enabled flags below, so a converter that
      // swaps neighbouring fields fails the check.
      EXPECT_EQ(r->ses_stime.tv_sec, 11);
      EXPECT_EQ(r->ses_stime.tv_nsec, 12);
      EXPECT_EQ(r->ses_contractid, 42);
      EXPECT_EQ(r->ses_enabled_state, B_TRUE);
      EXPECT_EQ(r->ses_enabled_temp, B_FALSE);
    },
    [](Outs &o) { qor_ExtendedState_free(static_cast<qor_ExtendedState_t *>(o.pointer)); }};

const ResultShape kPropertyShape{
    ResultKind::Record,
    [] { return property(0); },
    no_value,
    [] {
      static ForeignMember foreign("PropertyType");
      // The name is good and the type is foreign, so the failure comes with a name that may
      // already have been copied.
      return Struct("Property").set("name", text("p")).poke("type", foreign.get()).take();
    },
    [](const Outs &o) {
      ASSERT_NE(o.pointer, nullptr);
      const auto *r = static_cast<const qor_Property_t *>(o.pointer);
      EXPECT_STREQ(r->sp_name, "e0");
      EXPECT_EQ(r->sp_type, SPT_ASTRING);
      // ASSERT and not EXPECT, because the next two lines index the array and would read past its
      // end if it were shorter.
      ASSERT_EQ(r->sp_values_count, 2);
      EXPECT_STREQ(r->sp_values[0], "v1");
      EXPECT_STREQ(r->sp_values[1], "v2");
    },
    [](Outs &o) { qor_Property_free(static_cast<qor_Property_t *>(o.pointer)); }};

const ResultShape kLogInfoShape{
    ResultKind::Record,
    log_info,
    no_value,
    [] {
      return Struct("LogInfo")
          .set("name", text("svc.log"))
          .set("size", evx_data_new_integer(3))
          .take();  // no "MTime", no "contents"
    },
    [](const Outs &o) {
      ASSERT_NE(o.pointer, nullptr);
      const auto *r = static_cast<const qor_LogInfo_t *>(o.pointer);
      EXPECT_STREQ(r->sli_name, "svc.log");
      EXPECT_EQ(r->sli_size, 3);
      EXPECT_EQ(r->sli_MTime.tv_sec, 13);
      ASSERT_NE(r->sli_contents, nullptr);
      // Pointer and size are both asserted before memcmp, which reads exactly three bytes. The
      // contents are compared by length and not as a terminated string.
      ASSERT_EQ(r->sli_contents->zco_size, 3u);
      EXPECT_EQ(std::memcmp(r->sli_contents->zco_data, "abc", 3), 0);
    },
    [](Outs &o) { qor_LogInfo_free(static_cast<qor_LogInfo_t *>(o.pointer)); }};

const ResultShape kTextVectorShape{
    ResultKind::TextVector,
    [] {
      // For this shape the empty value is an array with no strings, unlike the null used by the
      // single-value shapes.
      return texts({"e0", "e1"});
    },
    [] { return texts({}); },
    [] {
      // Two strings, then an empty slot: the copies made before it must go.
      evx_data_t *array = evx_data_new_array(&evx_t_array_string, 3);
      evx_array_set(array, 0, text("e0"));
      evx_array_set(array, 1, text("e1"));
      return array;
    },
    [](const Outs &o) {
      ASSERT_NE(o.pointer, nullptr);
      ASSERT_EQ(o.count, 2);
      const auto *const *strings = static_cast<char *const *>(o.pointer);
      EXPECT_STREQ(strings[0], "e0");
      EXPECT_STREQ(strings[1], "e1");
    },
    [](Outs &o) { string_array_free(static_cast<char **>(o.pointer), o.count); }};

// Record arrays: one traits entry per element type.
template <class R>
struct ArrayTraits;

// Writes one specialization from three names. STUB_TEST_ARRAY_TRAITS(Dependency, sd_name,
// dependency) gives type name "Dependency_array", elements from dependency(i) and release through
// qor_Dependency_array_free. The primary template has no body, so using a record type without an
// entry here does not compile.
#define STUB_TEST_ARRAY_TRAITS(T, TAG, ELEMENT)                                     \
  template <>                                                                       \
  struct ArrayTraits<qor_##T##_t> {                                                 \
    static constexpr const char *type_name = #T "_array";                           \
    static constexpr char *qor_##T##_t::*tag = &qor_##T##_t::TAG;                   \
    static evx_data_t *element(int i) { return ELEMENT(i); }                        \
    static void free(qor_##T##_t *block, int n) { qor_##T##_array_free(block, n); } \
  };
// The second argument must name a char * field that the element maker fills with tag(i), since
// that field alone is compared for record arrays.
STUB_TEST_ARRAY_TRAITS(Dependency, sd_name, dependency)
STUB_TEST_ARRAY_TRAITS(Manpage, sm_title, manpage)
STUB_TEST_ARRAY_TRAITS(Doclink, sd_name, doclink)
STUB_TEST_ARRAY_TRAITS(PropertyGroup, spg_name, property_group)
STUB_TEST_ARRAY_TRAITS(Decoration, sd_layer, decoration)
STUB_TEST_ARRAY_TRAITS(StructService, sss_fmri, struct_service)
STUB_TEST_ARRAY_TRAITS(StructInstance, ssi_fmri, struct_instance)
STUB_TEST_ARRAY_TRAITS(Property, sp_name, property)
STUB_TEST_ARRAY_TRAITS(PGTemplate, spgt_pgname, pg_template)
STUB_TEST_ARRAY_TRAITS(PropTemplate, spt_propname, prop_template)
#undef STUB_TEST_ARRAY_TRAITS

template <class R>
struct RecordArrayShape {
  using Traits = ArrayTraits<R>;
  static evx_data_t *valid() {
    return array_of(Traits::type_name, {Traits::element(0), Traits::element(1)});
  }
  static evx_data_t *empty() { return array_of(Traits::type_name, {}); }
  // Two good elements, then one without any member.
  static evx_data_t *unconvertible() {
    // Takes the element type from the array type's own descriptor. The bare struct thus has the
    // same type as its two neighbours, and only its missing members can make it fail.
    evx_type_t *element_type = type(Traits::type_name)->t_aux.t_array;
    return array_of(Traits::type_name,
                    {Traits::element(0), Traits::element(1), evx_data_new_struct(element_type)});
  }
  static void check(const Outs &o) {
    ASSERT_NE(o.pointer, nullptr);
    ASSERT_EQ(o.count, 2);
    const auto *block = static_cast<const R *>(o.pointer);
    // Traits::tag is a pointer to member that picks the field, while tag(i) is a function that
    // gives the expected text. Comparing by index also catches elements that come back in the
    // wrong order.
    for (int i = 0; i < 2; ++i) EXPECT_STREQ(block[i].*Traits::tag, tag(i).c_str());
  }
  static void release(Outs &o) { Traits::free(static_cast<R *>(o.pointer), o.count); }
  static constexpr ResultShape shape{ResultKind::RecordArray, valid, empty,
                                     unconvertible,           check, release};
};

template <class R>
const ResultShape *array_shape() {
  // The shape is a static member, so the pointer stays valid for the whole run and rows can store
  // it.
  return &RecordArrayShape<R>::shape;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stubs
// ---------------------------------------------------------------------------
const std::vector<StubRow> &reader_rows() {
  using P = ScalarOut<boolean_t>;
  // A row holds the stub name, the call kind, the member name on the server, the interface, the
  // number of inputs, whether the stub takes an error argument, the shape and the call. The
  // interface must be a name that handle_for knows. Stubs of Entity are spread over Entity,
  // Service and Instance handles. The table is built on the first call and shared afterwards.
  static const std::vector<StubRow> rows = {
      {"qor_Entity_get_fmri", ZC_CALL_GET, "fmri", "Service", 0, false, &kTextShape,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_get_fmri(h, PointerOut<char>(o)); }},
      {"qor_Entity_get_scope", ZC_CALL_GET, "scope", "Instance", 0, false, &kTextShape,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_get_scope(h, PointerOut<char>(o)); }},
      {"qor_Entity_get_service", ZC_CALL_GET, "service", "Entity", 0, false, &kTextShape,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_get_service(h, PointerOut<char>(o)); }},
      {"qor_Entity_get_dependencies", ZC_CALL_GET, "dependencies", "Instance", 0, true,
       array_shape<qor_Dependency_t>(),
       [](zc_instance_t *h, Outs &o) {
         // The count goes to o.count, where the shape's check and release look for it. The
         // PointerOut temporary lasts until the whole return expression is done, so it outlives
         // the call.
         return qor_Entity_get_dependencies(h, PointerOut<qor_Dependency_t>(o), &o.count, &o.error);
       }},
      {"qor_Entity_get_manpages", ZC_CALL_GET, "manpages", "Service", 0, true,
       array_shape<qor_Manpage_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_get_manpages(h, PointerOut<qor_Manpage_t>(o), &o.count, &o.error);
       }},
      {"qor_Entity_get_doclinks", ZC_CALL_GET, "doclinks", "Entity", 0, true,
       array_shape<qor_Doclink_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_get_doclinks(h, PointerOut<qor_Doclink_t>(o), &o.count, &o.error);
       }},
      {"qor_Entity_get_pgs", ZC_CALL_GET, "pgs", "Instance", 0, true,
       array_shape<qor_PropertyGroup_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_get_pgs(h, PointerOut<qor_PropertyGroup_t>(o), &o.count, &o.error);
       }},
      {"qor_Entity_get_decorations", ZC_CALL_GET, "decorations", "Service", 0, true,
       array_shape<qor_Decoration_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_get_decorations(h, PointerOut<qor_Decoration_t>(o), &o.count, &o.error);
       }},
      {"qor_Service_get_instances", ZC_CALL_GET, "instances", "Service", 0, true, &kTextVectorShape,
       [](zc_instance_t *h, Outs &o) {
         // The element is itself a char *, so the out value is a char **, the type to which
         // kTextVectorShape casts o.pointer back.
         return qor_Service_get_instances(h, PointerOut<char *>(o), &o.count, &o.error);
       }},
      {"qor_Instance_get_instance", ZC_CALL_GET, "instance", "Instance", 0, false, &kTextShape,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_get_instance(h, PointerOut<char>(o)); }},
      {"qor_Instance_get_restarter", ZC_CALL_GET, "restarter", "Instance", 0, true, &kTextShape,
       [](zc_instance_t *h, Outs &o) {
         // Shares kTextShape with the fmri and scope readers but also takes an error argument,
         // which is why the flag is a column of its own and cannot be derived from the shape.
         return qor_Instance_get_restarter(h, PointerOut<char>(o), &o.error);
       }},
      {"qor_Instance_get_enabled", ZC_CALL_GET, "enabled", "Instance", 0, true, &kBooleanShape,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_get_enabled(h, P(o), &o.error); }},
      {"qor_Instance_get_state", ZC_CALL_GET, "state", "Instance", 0, true, &kStateShape,
       [](zc_instance_t *h, Outs &o) {
         // An enum goes through ScalarOut, so the check finds it in o.scalar and there is nothing
         // to free.
         return qor_Instance_get_state(h, ScalarOut<qor_QORState_t>(o), &o.error);
       }},
      {"qor_Instance_get_ex_state", ZC_CALL_GET, "ex_state", "Instance", 0, true,
       &kExtendedStateShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Instance_get_ex_state(h, PointerOut<qor_ExtendedState_t>(o), &o.error);
       }},
      {"qor_Instance_get_snapshots", ZC_CALL_GET, "snapshots", "Instance", 0, true,
       &kTextVectorShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Instance_get_snapshots(h, PointerOut<char *>(o), &o.count, &o.error);
       }},
      {"qor_Master_get_services", ZC_CALL_GET, "services", "Master", 0, true,
       array_shape<qor_StructService_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Master_get_services(h, PointerOut<qor_StructService_t>(o), &o.count, &o.error);
       }},
      {"qor_Master_get_instances", ZC_CALL_GET, "instances", "Master", 0, true,
       array_shape<qor_StructInstance_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Master_get_instances(h, PointerOut<qor_StructInstance_t>(o), &o.count,
                                         &o.error);
       }},
  };
  return rows;
}

namespace {
const char *pg_names[] = {"pg"};
const char *two_values[] = {"a", "b"};
char change_name[] = "p";
// Writable arrays, because C++ does not let a char * point to a string literal without a cast.
char change_value[] = "v";
char *change_values[] = {change_value};
const qor_PropChange_t one_change[] = {{change_name, SPT_ASTRING, change_values, 1}};
// The check is null, so a test has to look at the kind before calling it. The release can still be
// called and does nothing.
const ResultShape kNoResult{ResultKind::None, no_value, no_value,
                            no_value,         nullptr,  release_nothing};
}  // namespace

// Same columns as reader_rows. An array and its length count as one input, and the out, count and
// error arguments are left out of the number.
const std::vector<StubRow> &method_rows() {
  static const std::vector<StubRow> rows = {
      {"qor_Entity_delete", ZC_CALL_INVOKE, "delete", "Entity", 0, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_delete(h, &o.error); }},
      {"qor_Entity_deleteCust", ZC_CALL_INVOKE, "deleteCust", "Service", 0, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_deleteCust(h, &o.error); }},
      {"qor_Entity_createPG", ZC_CALL_INVOKE, "createPG", "Instance", 3, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_createPG(h, "pg", "application", 5u, &o.error);
       }},
      {"qor_Entity_deletePG", ZC_CALL_INVOKE, "deletePG", "Service", 1, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_deletePG(h, "pg", &o.error); }},
      {"qor_Entity_readPGDecorations", ZC_CALL_INVOKE, "readPGDecorations", "Instance", 1, true,
       array_shape<qor_Decoration_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_readPGDecorations(h, "pg", PointerOut<qor_Decoration_t>(o), &o.count,
                                             &o.error);
       }},
      {"qor_Entity_deletePGCust", ZC_CALL_INVOKE, "deletePGCust", "Entity", 1, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_deletePGCust(h, "pg", &o.error); }},
      {"qor_Entity_readProperties", ZC_CALL_INVOKE, "readProperties", "Instance", 1, true,
       array_shape<qor_Property_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_readProperties(h, pg_names, 1, PointerOut<qor_Property_t>(o), &o.count,
                                          &o.error);
       }},
      {"qor_Entity_writeProperties", ZC_CALL_INVOKE, "writeProperties", "Service", 1, true,
       &kNoResult,
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_writeProperties(h, one_change, 1, &o.error);
       }},
      {"qor_Entity_readProperty", ZC_CALL_INVOKE, "readProperty", "Instance", 1, true,
       &kPropertyShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_readProperty(h, "p", PointerOut<qor_Property_t>(o), &o.error);
       }},
      {"qor_Entity_writeProperty", ZC_CALL_INVOKE, "writeProperty", "Entity", 3, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) {
         // Four C arguments follow the handle, yet the row says 3: "p", the type, and two_values
         // together with its length 2.
         return qor_Entity_writeProperty(h, "p", SPT_ASTRING, two_values, 2, &o.error);
       }},
      {"qor_Entity_deleteProperty", ZC_CALL_INVOKE, "deleteProperty", "Instance", 1, true,
       &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_deleteProperty(h, "p", &o.error); }},
      {"qor_Entity_readPropertyDecorations", ZC_CALL_INVOKE, "readPropertyDecorations", "Service",
       1, true, array_shape<qor_Decoration_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_readPropertyDecorations(h, "p", PointerOut<qor_Decoration_t>(o),
                                                   &o.count, &o.error);
       }},
      {"qor_Entity_deletePropertyCust", ZC_CALL_INVOKE, "deletePropertyCust", "Instance", 1, true,
       &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Entity_deletePropertyCust(h, "p", &o.error); }},
      {"qor_Entity_getCommonName", ZC_CALL_INVOKE, "getCommonName", "Entity", 1, true,
       &kNullableTextShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_getCommonName(h, "C", PointerOut<char>(o), &o.error);
       }},
      {"qor_Entity_getDescription", ZC_CALL_INVOKE, "getDescription", "Instance", 1, true,
       &kNullableTextShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_getDescription(h, "C", PointerOut<char>(o), &o.error);
       }},
      {"qor_Entity_getPGTemplates", ZC_CALL_INVOKE, "getPGTemplates", "Service", 1, true,
       array_shape<qor_PGTemplate_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_getPGTemplates(h, "C", PointerOut<qor_PGTemplate_t>(o), &o.count,
                                          &o.error);
       }},
      {"qor_Entity_getPropTemplates", ZC_CALL_INVOKE, "getPropTemplates", "Instance", 3, true,
       array_shape<qor_PropTemplate_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Entity_getPropTemplates(h, "pg", "application", "C",
                                            PointerOut<qor_PropTemplate_t>(o), &o.count, &o.error);
       }},
      {"qor_Instance_readSnapshotPGs", ZC_CALL_INVOKE, "readSnapshotPGs", "Instance", 1, true,
       array_shape<qor_PropertyGroup_t>(),
       [](zc_instance_t *h, Outs &o) {
         return qor_Instance_readSnapshotPGs(h, "running", PointerOut<qor_PropertyGroup_t>(o),
                                             &o.count, &o.error);
       }},
      {"qor_Instance_readSnapshotProperties", ZC_CALL_INVOKE, "readSnapshotProperties", "Instance",
       2, true, array_shape<qor_Property_t>(),
       [](zc_instance_t *h, Outs &o) {
         // Here the number is 2: pg_names with its length 1, and the snapshot name.
         return qor_Instance_readSnapshotProperties(
             h, pg_names, 1, "running", PointerOut<qor_Property_t>(o), &o.count, &o.error);
       }},
      {"qor_Instance_readSnapshotProperty", ZC_CALL_INVOKE, "readSnapshotProperty", "Instance", 2,
       true, &kPropertyShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Instance_readSnapshotProperty(h, "p", "running", PointerOut<qor_Property_t>(o),
                                                  &o.error);
       }},
      {"qor_Instance_clear", ZC_CALL_INVOKE, "clear", "Instance", 0, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_clear(h, &o.error); }},
      {"qor_Instance_restart", ZC_CALL_INVOKE, "restart", "Instance", 0, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_restart(h, &o.error); }},
      {"qor_Instance_refresh", ZC_CALL_INVOKE, "refresh", "Instance", 0, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_refresh(h, &o.error); }},
      {"qor_Instance_maintain", ZC_CALL_INVOKE, "maintain", "Instance", 2, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) {
         // The two flags differ, so a stub that sends them in the wrong order can be told from a
         // correct one.
         return qor_Instance_maintain(h, B_TRUE, B_FALSE, &o.error);
       }},
      {"qor_Instance_enable", ZC_CALL_INVOKE, "enable", "Instance", 1, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_enable(h, B_TRUE, &o.error); }},
      {"qor_Instance_disable", ZC_CALL_INVOKE, "disable", "Instance", 1, true, &kNoResult,
       [](zc_instance_t *h, Outs &o) { return qor_Instance_disable(h, B_FALSE, &o.error); }},
      {"qor_Instance_getLogInfo", ZC_CALL_INVOKE, "getLogInfo", "Instance", 1, true, &kLogInfoShape,
       [](zc_instance_t *h, Outs &o) {
         return qor_Instance_getLogInfo(h, 100, PointerOut<qor_LogInfo_t>(o), &o.error);
       }},
  };
  return rows;
}

std::vector<StubRow> all_rows() {
  std::vector<StubRow> rows = reader_rows();
  // Both calls return a reference to the same static vector, so begin and end belong together.
  // Were method_rows to return by value, they would come from two different vectors. Readers stay
  // first and the shared tables are not changed, since rows is a copy.
  rows.insert(rows.end(), method_rows().begin(), method_rows().end());
  return rows;
}

}  // namespace stub_test
