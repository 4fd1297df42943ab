// Registry, lookup, listing, attribute reads and method calls through the
// loopback transport, and the observer.
#include <sys/uio.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zc_test_util.hpp"

using namespace zct;
using qor_test::CallRecorder;
using qor_test::make_name;
using qor_test::ReleaseCounter;

namespace {

// A non-null address that is compared but not dereferenced here. A slot that still holds it after
// a call was not written, which a null start value could not show, since null is itself a
// legitimate result for a nullable attribute or method.
evx_data_t *const kSentinel = reinterpret_cast<evx_data_t *>(0x10);

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
using Registry = ZcTest;

// Counts are taken relative to `before`, so the test holds whatever number of registrations the
// process has already logged.
TEST_F(Registry, LogsEveryCallInOrder) {
  int before = zc_test_registrations(nullptr, 0);
  EXPECT_EQ(zc_interface_register(&toy::iface_Derived), 0);
  EXPECT_EQ(zc_interface_register(&toy::iface_Base), 0);  // duplicate: harmless
  // Sized to the expected total: with before = 3 the vector has 5 entries and the two new
  // registrations sit at indexes 3 and 4, in call order.
  std::vector<evx_object_t *> log(static_cast<size_t>(before) + 2);
  EXPECT_EQ(zc_test_registrations(log.data(), static_cast<int>(log.size())), before + 2);
  EXPECT_EQ(log[static_cast<size_t>(before)], &toy::iface_Derived);
  EXPECT_EQ(log[static_cast<size_t>(before) + 1], &toy::iface_Base);
  // Fills at most `max`.
  evx_object_t *one[1] = {nullptr};
  // The return value is the total logged, not the number copied: with room for one entry the call
  // still reports before + 2.
  EXPECT_EQ(zc_test_registrations(one, 1), before + 2);
  EXPECT_NE(one[0], nullptr);
}

// Both finders need the domain and the name to match, and an unknown or null key gives null, not a
// failure status.
TEST_F(Registry, FindsInterfacesAndReachableTypes) {
  EXPECT_EQ(zc_interface_find(toy::kDomain, "Base"), &toy::iface_Base);
  EXPECT_EQ(zc_interface_find(toy::kDomain, "Derived"), &toy::iface_Derived);
  EXPECT_EQ(zc_interface_find(toy::kDomain, "Nope"), nullptr);
  EXPECT_EQ(zc_interface_find("org.other", "Base"), nullptr);
  EXPECT_EQ(zc_interface_find(nullptr, "Base"), nullptr);

  // A type needs no registration of its own to be found. Each row is a type that the toy
  // interfaces reach by the route noted beside it.
  struct {
    const char *name;
    evx_type_t *type;
  } table[] = {
      {"Status", &toy::t_Status},  // attribute type, method result
      {"Fault", &toy::t_Fault},    // read error, method error
      {"Mood", &toy::t_Mood},      // struct field, argument
      {"Status_array", &toy::t_array_Status},
      {"Note", &toy::t_Note},                 // event payload only
      {"string_array", &evx_t_array_string},  // argument
      {"opaque", &evx_t_opaque},              // argument of "many"
      {"integer", &evx_t_integer},
  };
  // Compares addresses, so the finder must return the very descriptor the interface refers to and
  // not an equal one.
  for (const auto &row : table)
    EXPECT_EQ(zc_type_find(toy::kDomain, row.name), row.type) << row.name;
  EXPECT_EQ(zc_type_find(toy::kDomain, "Nope"), nullptr);
  EXPECT_EQ(zc_type_find("org.other", "Status"), nullptr);
  EXPECT_EQ(zc_type_find(toy::kDomain, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------
using Lookup = ZcTest;

// The client's descriptor is version 1.2. A strict lookup wants both numbers equal, while a
// non-strict one wants the same major and here also takes the later minor. So 1.3 passes only when
// non-strict, and 2.2 fails both ways.
TEST_F(Lookup, StrictAndNonStrictVersions) {
  const evx_version_t same = {1, 2}, minor = {1, 3}, major = {2, 2};
  srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "same"}}, &same);
  srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "minor"}}, &minor);
  srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "major"}}, &major);
  // Published without a version, the object takes the one of its interface descriptor, which is
  // why the strict "default" row succeeds.
  srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "default"}});

  struct {
    const char *k;
    boolean_t strict;
    zc_err_t want;
  } table[] = {
      {"same", B_TRUE, ZCE_OK},
      {"same", B_FALSE, ZCE_OK},
      {"default", B_TRUE, ZCE_OK},
      {"minor", B_TRUE, ZCE_CLIENT_MISMATCH},
      {"minor", B_FALSE, ZCE_OK},
      {"major", B_TRUE, ZCE_CLIENT_MISMATCH},
      {"major", B_FALSE, ZCE_CLIENT_MISMATCH},
      {"absent", B_FALSE, ZCE_SERVER_NOTFOUND},
  };
  for (const auto &row : table) {
    zc_err_t st;
    // The helper returns an empty pointer on failure and reports the reason through `st`, so the
    // status and the presence of a handle are checked against each other below.
    HandlePtr h = srv().lookup(&toy::iface_Base, {{"type", "Base"}, {"k", row.k}}, row.strict, &st);
    EXPECT_EQ(st, row.want) << row.k << " strict " << row.strict;
    EXPECT_EQ(h != nullptr, row.want == ZCE_OK);
  }
}

TEST_F(Lookup, HandleOutWrittenOnlyOnSuccess) {
  srv().publish(&toy::iface_Base, {{"type", "Base"}});
  NamePtr missing = make_name(toy::kDomain, {{"type", "Nope"}});
  // A made-up address stands in the out slot, so that a failed lookup which cleared the slot would
  // be noticed as well as one which stored a handle.
  zc_instance_t *h = reinterpret_cast<zc_instance_t *>(0x20);
  EXPECT_EQ(zc_lookup(srv().conn(), missing.get(), &toy::iface_Base, B_TRUE, &h),
            ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(h, reinterpret_cast<zc_instance_t *>(0x20));
  // Pairs in another order name the same object.
  NamePtr name = make_name(toy::kDomain, {{"type", "Base"}});
  ASSERT_EQ(zc_lookup(srv().conn(), name.get(), &toy::iface_Base, B_TRUE, &h), ZCE_OK);
  // Takes over the reference that the lookup returned. The raw `h` stays usable below because
  // `held` lives to the end of the test.
  HandlePtr held(h);
  EXPECT_EQ(zc_instance_conn(h), srv().conn());
  EXPECT_EQ(zc_instance_interface(h), &toy::iface_Base);
  // The name stays the caller's; the handle holds its own reference.
  evx_name_t *raw = name.release();
  // release() has already detached the smart pointer, so this gives up the caller's reference
  // exactly once. Reading the name through the handle afterwards works because of the handle's own
  // reference.
  evx_name_rele(raw);
  EXPECT_STREQ(evx_name_get(zc_instance_name(h), "type"), "Base");
  // Releasing a null handle must be a harmless no-op.
  zc_instance_rele(nullptr);
}

// The relation works in one direction: a Derived object satisfies a request for Base, but a Base
// object does not satisfy a request for Derived.
TEST_F(Lookup, InterfaceMustBeTheRequestedOneOrDeriveFromIt) {
  srv().publish(&toy::iface_Derived, {{"type", "Derived"}});
  srv().publish(&toy::iface_Base, {{"type", "Base"}});
  zc_err_t st;
  EXPECT_TRUE(srv().lookup(&toy::iface_Base, {{"type", "Derived"}}, B_TRUE, &st));
  EXPECT_EQ(st, ZCE_OK);
  EXPECT_TRUE(srv().lookup(&toy::iface_Derived, {{"type", "Derived"}}, B_TRUE, &st));
  EXPECT_FALSE(srv().lookup(&toy::iface_Derived, {{"type", "Base"}}, B_TRUE, &st));
  EXPECT_EQ(st, ZCE_CLIENT_MISMATCH);
  // B_FALSE relaxes the version check, not the interface check, so an unrelated interface is
  // refused even here.
  EXPECT_FALSE(srv().lookup(&toy::iface_Other, {{"type", "Base"}}, B_FALSE, &st));
  EXPECT_EQ(st, ZCE_CLIENT_MISMATCH);
}

// A lookup must name one object, so a name carrying a pattern scheme is refused even when it would
// match exactly one. Null connection and null interface get the same status, and the handle slot
// stays null throughout.
TEST_F(Lookup, PatternsAndBadArgumentsAreRefused) {
  srv().publish(&toy::iface_Base, {{"type", "Base"}});
  NamePtr glob = make_name(toy::kDomain, {{"type", "Base"}}, NS_GLOB);
  zc_instance_t *h = nullptr;
  EXPECT_EQ(zc_lookup(srv().conn(), glob.get(), &toy::iface_Base, B_TRUE, &h), ZCE_CLIENT_MISMATCH);
  NamePtr name = make_name(toy::kDomain, {{"type", "Base"}});
  EXPECT_EQ(zc_lookup(srv().conn(), name.get(), nullptr, B_TRUE, &h), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(zc_lookup(nullptr, name.get(), &toy::iface_Base, B_TRUE, &h), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Lookup, ClosedConnection) {
  srv().publish(&toy::iface_Base, {{"type", "Base"}});
  zc_conn_t *c = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c), ZCE_OK);
  zc_close(c);
  // No handle keeps it alive: it is gone; test with a handle instead.
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c), ZCE_OK);
  NamePtr name = make_name(toy::kDomain, {{"type", "Base"}});
  zc_instance_t *h = nullptr;
  ASSERT_EQ(zc_lookup(c, name.get(), &toy::iface_Base, B_TRUE, &h), ZCE_OK);
  // Closing with a handle outstanding leaves the handle valid as an object, but calls through it
  // now answer ZCE_CLIENT_CONNERR and write no slot.
  zc_close(c);
  evx_data_t *r = kSentinel;
  EXPECT_EQ(zc_get(h, "title", &r, nullptr), ZCE_CLIENT_CONNERR);
  EXPECT_EQ(r, kSentinel);
  // ping has no result, so the result slot may be null; `r` serves as the error slot in this call.
  EXPECT_EQ(zc_invoke(h, "ping", nullptr, &r, 0, nullptr), ZCE_CLIENT_CONNERR);
  zc_instance_rele(h);  // after close: fine
}

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------
class List : public ZcTest {
 protected:
  // Gives the filters something to tell apart: alpha and beta have the default version 1.2, gamma
  // has 1.3 and delta 2.0. The Derived object repeats the key "alpha", so a pattern that leaves
  // the type open must return that value twice.
  void SetUp() override {
    ZcTest::SetUp();
    const evx_version_t v13 = {1, 3}, v20 = {2, 0};
    srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "alpha"}});
    srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "beta"}});
    srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "gamma"}}, &v13);
    srv().publish(&toy::iface_Base, {{"type", "Base"}, {"k", "delta"}}, &v20);
    srv().publish(&toy::iface_Derived, {{"type", "Derived"}, {"k", "alpha"}});
  }

  // Lists and returns the "k" values; the pattern is taken over.
  std::vector<std::string> list(evx_name_t *pattern, evx_version_t v, zc_err_t *st) {
    // Impossible start values for both outputs. On failure the helper checks that they are
    // unchanged, so callers need to look only at the status and the returned strings.
    evx_name_t **names = reinterpret_cast<evx_name_t **>(0x30);
    int count = -5;
    *st = zc_list(srv().conn(), pattern, &v, &names, &count);
    std::vector<std::string> out;
    if (*st != ZCE_OK) {
      EXPECT_EQ(names, reinterpret_cast<evx_name_t **>(0x30));
      EXPECT_EQ(count, -5);
      return out;
    }
    for (int i = 0; i < count; i++) {
      const char *k = evx_name_get(names[i], "k");
      // The text is copied into `out` before the names are freed. A name without a "k" pair shows
      // up as "?" so that it does not vanish from the comparison.
      out.emplace_back(k != nullptr ? k : "?");
    }
    zc_names_free(names, count);
    return out;
  }
};

using Strings = std::vector<std::string>;

// A minor of -1 accepts every minor of the given major, and a stated minor must match exactly: {1,
// 3} yields gamma alone, without the 1.2 objects. The vectors are compared in order, so the
// sequence of the results counts too.
TEST_F(List, GlobRegexAndVersionFilter) {
  struct {
    int scheme;
    const char *type, *k;
    evx_version_t v;
    Strings want;
  } table[] = {
      {NS_GLOB, "Base", "*", {1, -1}, {"alpha", "beta", "gamma"}},
      {NS_GLOB, "Base", "*", {1, 2}, {"alpha", "beta"}},
      {NS_GLOB, "Base", "*", {1, 3}, {"gamma"}},
      {NS_GLOB, "Base", "*", {2, -1}, {"delta"}},
      {NS_GLOB, "*", "alpha", {1, -1}, {"alpha", "alpha"}},
      {NS_GLOB, "Base", "?eta", {1, -1}, {"beta"}},
      {NS_REGEX, "Base", "(al|be).*", {1, -1}, {"alpha", "beta"}},
      {NS_REGEX, "Base", "a", {1, -1}, {}},  // whole-value match
      {NS_GLOB, "Base", "zzz", {1, -1}, {}},
      {-1, "Base", "beta", {1, -1}, {"beta"}},  // a plain name matches literally
  };
  for (const auto &row : table) {
    // Taken before the pattern is made, so an equal count afterwards proves that both the pattern
    // and the returned names are gone.
    long names_before = evx_stats_live_names();
    NamePtr p = make_name(toy::kDomain, {{"type", row.type}, {"k", row.k}}, row.scheme);
    zc_err_t st;
    // release() hands the pattern to zc_list through the helper and leaves `p` empty, so it is not
    // released a second time when `p` goes out of scope.
    EXPECT_EQ(list(p.release(), row.v, &st), row.want) << row.type << " " << row.k;
    EXPECT_EQ(st, ZCE_OK);
    EXPECT_EQ(evx_stats_live_names(), names_before);  // pattern and results released
  }
}

// zc_list owns the pattern from the moment it is called, whatever it returns. Each way out is
// therefore followed by a check that the number of live names is back at its starting value.
TEST_F(List, PatternReleasedOnEveryPath) {
  long names_before = evx_stats_live_names();
  zc_err_t st;
  // Invalid expression.
  list(make_name(toy::kDomain, {{"k", "("}}, NS_REGEX).release(), {1, -1}, &st);
  // The lone parenthesis is an unclosed group. The expression is judged on the server side, hence
  // a server status and not a client mismatch.
  EXPECT_EQ(st, ZCE_SERVER_ILLEGAL);
  EXPECT_EQ(evx_stats_live_names(), names_before);
  // Bad arguments.
  evx_name_t **names = nullptr;
  int count = 0;
  evx_version_t v{1, -1};
  // The version is missing here and the connection in the next call. Both are refused by the
  // client, which still has to release the pattern it was given.
  EXPECT_EQ(zc_list(srv().conn(), make_name(toy::kDomain, {}, NS_GLOB).release(), nullptr, &names,
                    &count),
            ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(zc_list(nullptr, make_name(toy::kDomain, {}, NS_GLOB).release(), &v, &names, &count),
            ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(zc_list(srv().conn(), nullptr, &v, &names, &count), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(evx_stats_live_names(), names_before);
  // Observer short-circuit.
  {
    CallRecorder rec;
    // The scripted answer becomes the return value of zc_list in place of a real listing. The
    // pattern was still handed over, so this path has to release it as well.
    rec.answer(ZC_CALL_LIST, ZCE_SERVER_PRIV);
    EXPECT_EQ(
        zc_list(srv().conn(), make_name(toy::kDomain, {}, NS_GLOB).release(), &v, &names, &count),
        ZCE_SERVER_PRIV);
    ASSERT_EQ(rec.count(ZC_CALL_LIST), 1u);
    // The pattern is already released at this point. The recorder must have kept the scheme and
    // version as values of its own for these checks to work.
    EXPECT_EQ(rec.last().name_scheme, NS_GLOB);
    EXPECT_TRUE(rec.last().has_version);
    EXPECT_EQ(rec.last().version.av_minor, -1);
    // Output slots are recorded by address, which shows that the observer is given the caller's
    // own pointers.
    EXPECT_EQ(rec.last().names_out, &names);
    EXPECT_EQ(rec.last().count_out, &count);
  }
  EXPECT_EQ(evx_stats_live_names(), names_before);
  // Closed connection.
  zc_conn_t *c = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c), ZCE_OK);
  NamePtr name = make_name(toy::kDomain, {{"type", "Base"}, {"k", "alpha"}});
  zc_instance_t *h = nullptr;
  ASSERT_EQ(zc_lookup(c, name.get(), &toy::iface_Base, B_TRUE, &h), ZCE_OK);
  // The handle obtained above keeps the connection object in existence after the close. Without
  // it, passing `c` to zc_list below would use a connection that is already gone.
  zc_close(c);
  EXPECT_EQ(zc_list(c, make_name(toy::kDomain, {}, NS_GLOB).release(), &v, &names, &count),
            ZCE_CLIENT_CONNERR);
  zc_instance_rele(h);
  // The handle's reference and this one both count as live names, so both must be dropped before
  // the final comparison.
  name.reset();
  EXPECT_EQ(evx_stats_live_names(), names_before);
}

// The expression must be checked before any object is considered. A server with nothing to match
// would otherwise accept "[a" and return an empty list, and the mistake would surface only once
// something was published.
TEST_F(List, InvalidRegexAlsoWithNothingPublished) {
  qor_test::ScriptedServer empty;
  evx_version_t v{1, -1};
  evx_name_t **names = nullptr;
  int count = 0;
  EXPECT_EQ(zc_list(empty.conn(), make_name(toy::kDomain, {{"k", "[a"}}, NS_REGEX).release(), &v,
                    &names, &count),
            ZCE_SERVER_ILLEGAL);
  EXPECT_EQ(zc_list(empty.conn(), make_name(toy::kDomain, {{"k", ".*"}}, NS_REGEX).release(), &v,
                    &names, &count),
            ZCE_OK);
  EXPECT_EQ(count, 0);
  // The free function accepts the outcome of an empty listing, so callers need no special case for
  // a count of zero.
  zc_names_free(names, count);
}

// ---------------------------------------------------------------------------
// Attribute reads
// ---------------------------------------------------------------------------
using Get = DerivedTest;

TEST_F(Get, OwnAndInheritedAttributesRoundTrip) {
  // The script takes ownership of the value, hence release(). Each scripted answer serves one
  // request, in the order given.
  srv().answer_value(integer(42).release());
  evx_data_t *r = kSentinel, *e = kSentinel;
  ASSERT_EQ(zc_get(h_.get(), "extra", &r, &e), ZCE_OK);
  EXPECT_EQ(e, kSentinel);  // only *result is written
  int v = 0;
  // The conversion returns 0 on success and stores the number through the pointer. A value read
  // with zc_get belongs to the caller, who frees it after use.
  EXPECT_EQ(evx_to_integer(r, &v), 0);
  EXPECT_EQ(v, 42);
  evx_data_free(r);

  int count = 3;
  DataPtr sent = status("busy", &toy::e_Mood_ANGRY, &count);
  // A copy goes into the script because the script consumes its value, while `sent` is still
  // needed for the comparison below.
  srv().answer_value(evx_data_copy(sent.get()));
  ASSERT_EQ(zc_get(h_.get(), "status", &r, &e), ZCE_OK);
  // Equal in content but a different object: the value has been encoded and decoded, not passed
  // along as a pointer.
  EXPECT_NE(r, sent.get());
  EXPECT_TRUE(evx_data_equal(r, sent.get()));
  // The enumeration arrives as the descriptor's own singleton.
  EXPECT_EQ(evx_struct_get(r, "mood"), &toy::e_Mood_ANGRY);
  evx_data_free(r);

  srv().answer_value(str("T").release());
  ASSERT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_OK);  // no read error: null error slot
  char *s = nullptr;
  ASSERT_EQ(evx_to_string(r, &s), 0);
  EXPECT_STREQ(s, "T");
  // evx_to_string allocates the text, so it is freed separately from the value it came from.
  std::free(s);
  evx_data_free(r);

  ASSERT_EQ(srv().request_count(), 3u);
  EXPECT_TRUE(srv().request(0).is_get);
  EXPECT_EQ(srv().request(0).member, "extra");
  EXPECT_EQ(srv().request(1).member, "status");
  EXPECT_EQ(srv().request(2).member, "title");
  EXPECT_EQ(srv().request(2).object, obj_);
}

// A null answer means that the value is absent. For a nullable attribute this is success and null
// is written to the slot; for any other it is a server fault and the slot stays untouched.
// Resetting `r` to the sentinel keeps the two outcomes distinguishable.
TEST_F(Get, AbsentValues) {
  srv().answer_value(nullptr);
  evx_data_t *r = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "maybe", &r, nullptr), ZCE_OK);  // nullable
  EXPECT_EQ(r, nullptr);
  srv().answer_value(nullptr);
  r = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_SYSTEM);  // not nullable
  EXPECT_EQ(r, kSentinel);
}

// An error object is delivered only when the attribute declares a read-error type and the object
// has that type. In the other cases the caller gets ZCE_SERVER_SYSTEM and both slots keep their
// values.
TEST_F(Get, ErrorObject) {
  DataPtr f = fault(7, "broken");
  srv().answer_error(evx_data_copy(f.get()));
  evx_data_t *r = kSentinel, *e = kSentinel;
  ASSERT_EQ(zc_get(h_.get(), "status", &r, &e), ZCE_SERVER_OBJECT);
  EXPECT_EQ(r, kSentinel);  // only *error is written
  EXPECT_TRUE(evx_data_equal(e, f.get()));
  evx_data_free(e);
  // An attribute without read-error type cannot answer with one.
  srv().answer_error(evx_data_copy(f.get()));
  r = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_SYSTEM);
  EXPECT_EQ(r, kSentinel);
  // An error of the wrong type.
  srv().answer_error(str("not a fault").release());
  e = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "status", &r, &e), ZCE_SERVER_SYSTEM);
  EXPECT_EQ(e, kSentinel);
}

TEST_F(Get, UndecodableReply) {
  // The server's descriptor allows a mood the client's does not know.
  zs_object_t *skew = srv().publish(&toy::iface_BaseSkew, {{"type", "Skew"}});
  ASSERT_NE(skew, nullptr);
  HandlePtr h = srv().lookup(&toy::iface_Base, {{"type", "Skew"}});
  ASSERT_TRUE(h);
  // Built from the server's own struct type, so the value is valid where it is encoded and the
  // failure can arise only when the client decodes it.
  DataPtr s3(evx_data_new_struct(&toy::t_Status3));
  evx_struct_set(s3.get(), "label", evx_data_new_string("x"));
  evx_struct_set(s3.get(), "mood", &toy::e_Mood3_BORED);
  srv().answer_value(evx_data_copy(s3.get()));
  evx_data_t *r = kSentinel, *e = kSentinel;
  // A client status, unlike the wrong-type answers in ErrorObject: the server did nothing wrong by
  // its own descriptor, and it is the client that cannot represent the value. Nothing partly
  // decoded reaches either slot.
  EXPECT_EQ(zc_get(h.get(), "status", &r, &e), ZCE_CLIENT_SYSTEM);
  EXPECT_EQ(r, kSentinel);
  EXPECT_EQ(e, kSentinel);
  // A known member decodes.
  evx_struct_set(s3.get(), "mood", &toy::e_Mood3_ANGRY);
  srv().answer_value(evx_data_copy(s3.get()));
  ASSERT_EQ(zc_get(h.get(), "status", &r, &e), ZCE_OK);
  // The server sent e_Mood3_ANGRY and the client receives e_Mood_ANGRY. Enumeration values are
  // matched to the receiver's descriptor, so the two sides need not share singletons.
  EXPECT_EQ(evx_struct_get(r, "mood"), &toy::e_Mood_ANGRY);
  evx_data_free(r);
}

// A status chosen by the handler reaches the caller unchanged, even ZCE_CLIENT_CONNERR, which the
// client also produces itself for a closed connection.
TEST_F(Get, StatusesPassThroughAndNothingIsWritten) {
  for (zc_err_t st : {ZCE_SERVER_NOTFOUND, ZCE_SERVER_PRIV, ZCE_SERVER_NOMEM, ZCE_SERVER_ILLEGAL,
                      ZCE_CLIENT_CONNERR}) {
    srv().answer_status(st);
    evx_data_t *r = kSentinel, *e = kSentinel;
    EXPECT_EQ(zc_get(h_.get(), "status", &r, &e), st);
    EXPECT_EQ(r, kSentinel);
    EXPECT_EQ(e, kSentinel);
  }
  // Empty script: the default answer.
  evx_data_t *r = kSentinel;
  // With no answer queued the server gives its default status, which starts as ZCE_SERVER_NOTFOUND
  // and can be replaced, as the next lines do.
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_NOTFOUND);
  srv().set_default_status(ZCE_SERVER_PRIV);
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_PRIV);
  EXPECT_EQ(r, kSentinel);
}

// These mistakes are found from the client's descriptor alone, and the request count of zero
// proves that nothing was sent. The error slot may be null only for attributes without a read
// error: "title" allows it, "status" does not.
TEST_F(Get, RefusedBeforeSending) {
  evx_data_t *r = kSentinel, *e = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "nope", &r, &e), ZCE_CLIENT_NOTFOUND);
  EXPECT_EQ(zc_get(h_.get(), nullptr, &r, &e), ZCE_CLIENT_NOTFOUND);
  EXPECT_EQ(zc_get(h_.get(), "status", &r, nullptr), ZCE_CLIENT_MISMATCH);  // has a read error
  EXPECT_EQ(zc_get(h_.get(), "title", nullptr, &e), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(zc_get(nullptr, "title", &r, &e), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(r, kSentinel);
  EXPECT_EQ(e, kSentinel);
  EXPECT_EQ(srv().request_count(), 0u);
}

TEST_F(Get, WithdrawnObject) {
  // After the withdrawal the server answers by itself without running the handler, which is why no
  // request is recorded below although both calls return a server status.
  srv().withdraw(obj_);
  evx_data_t *r = kSentinel;
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(zc_invoke(h_.get(), "ping", nullptr, &r, 0, nullptr), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(r, kSentinel);
  EXPECT_EQ(srv().request_count(), 0u);
  // A new object under the same name is another object: the old handle
  // still names the withdrawn one.
  srv().publish(&toy::iface_Derived, {{"type", "Derived"}});
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_NOTFOUND);
}

// ---------------------------------------------------------------------------
// Method calls
// ---------------------------------------------------------------------------
using Invoke = Get;

TEST_F(Invoke, ArgumentsTravelAndStayTheCallers) {
  DataPtr text = str("hi");
  evx_data_t *argv[2] = {text.get(), nullptr};
  srv().answer_value(str("hi!").release());
  // Created once the arguments exist, so it watches the releases that happen during the call.
  ReleaseCounter rc;
  evx_data_t *r = kSentinel, *e = kSentinel;
  ASSERT_EQ(zc_invoke(h_.get(), "echo", &r, &e, 2, argv), ZCE_OK);
  EXPECT_EQ(rc.count(text.get()), 0);  // not released by the runtime
  EXPECT_EQ(argv[0], text.get());
  EXPECT_EQ(e, kSentinel);
  char *s = nullptr;
  ASSERT_EQ(evx_to_string(r, &s), 0);
  EXPECT_STREQ(s, "hi!");
  std::free(s);
  evx_data_free(r);
  const qor_test::Request &req = srv().last_request();
  EXPECT_FALSE(req.is_get);
  EXPECT_EQ(req.member, "echo");
  ASSERT_EQ(req.argc, 2);
  // A null argument travels as an explicit absent mark and still takes up its position, so argc
  // stays 2.
  EXPECT_EQ(req.absent, (std::vector<bool>{false, true}));
  EXPECT_TRUE(evx_data_equal(req.arg(0), text.get()));
  EXPECT_EQ(req.arg(1), nullptr);
}

// One value of each argument type that "many" declares. 4000000000 exceeds the signed 32-bit
// maximum of 2147483647, and 1 << 60 does not fit in 32 bits at all, so a narrowed or wrongly
// signed encoding would break the comparison.
TEST_F(Invoke, EveryKindOfArgument) {
  NamePtr n = make_name("org.x", {{"a", "b"}});
  unsigned char bytes[] = {1, 2, 3};
  int count = 9;
  DataPtr args[9] = {str("s"),
                     DataPtr(evx_data_new_boolean(B_TRUE)),
                     integer(-3),
                     DataPtr(evx_data_new_uinteger(4000000000u)),
                     DataPtr(evx_data_new_ulong(1ull << 60)),
                     DataPtr(evx_data_new_time(timespec{12, 34})),
                     DataPtr(evx_data_new_name(n.get())),
                     DataPtr(evx_data_new_opaque(bytes, 3)),
                     status("x", &toy::e_Mood_CALM, &count)};
  // A borrowed view of `args`, which keeps ownership. Entries can therefore be set to null for the
  // second call without leaking, and the originals remain for the comparison.
  evx_data_t *argv[9];
  for (int i = 0; i < 9; i++) argv[i] = args[i].get();
  srv().answer_value(integer(1).release());
  evx_data_t *r = nullptr, *e = nullptr;
  ASSERT_EQ(zc_invoke(h_.get(), "many", &r, &e, 9, argv), ZCE_OK);
  evx_data_free(r);
  const qor_test::Request &req = srv().last_request();
  ASSERT_EQ(req.argc, 9);
  for (int i = 0; i < 9; i++) EXPECT_TRUE(evx_data_equal(req.arg(i), args[i].get())) << i;
  EXPECT_EQ(evx_struct_get(req.arg(8), "mood"), &toy::e_Mood_CALM);
  // Nullable ones absent.
  argv[7] = argv[8] = nullptr;
  srv().answer_value(integer(2).release());
  ASSERT_EQ(zc_invoke(h_.get(), "many", &r, &e, 9, argv), ZCE_OK);
  evx_data_free(r);
  EXPECT_TRUE(srv().last_request().absent[7]);
  EXPECT_TRUE(srv().last_request().absent[8]);
}

TEST_F(Invoke, OwnAndInheritedMethods) {
  DataPtr n = integer(21);
  evx_data_t *argv[1] = {n.get()};
  srv().answer_value(integer(42).release());
  evx_data_t *r = nullptr, *e = nullptr;
  ASSERT_EQ(zc_invoke(h_.get(), "twice", &r, &e, 1, argv), ZCE_OK);
  evx_data_free(r);
  // Enumerations both ways, inherited method.
  evx_data_t *mood[1] = {&toy::e_Mood_CALM};
  // Enumeration values are static singletons, so they are passed and returned without copying, and
  // the result `r` is not freed here.
  srv().answer_value(&toy::e_Mood_ANGRY);
  ASSERT_EQ(zc_invoke(h_.get(), "setmood", &r, &e, 1, mood), ZCE_OK);
  EXPECT_EQ(r, &toy::e_Mood_ANGRY);
  EXPECT_EQ(srv().last_request().arg(0), &toy::e_Mood_CALM);
  // A handle of the base interface reaches the same object's base members
  // only.
  HandlePtr base = srv().lookup(&toy::iface_Base, {{"type", "Derived"}});
  ASSERT_TRUE(base);
  // Members are resolved through the interface the handle was looked up with, not through the
  // object's actual one. The object does have "twice", but the call is refused by the client.
  EXPECT_EQ(zc_invoke(base.get(), "twice", &r, &e, 1, argv), ZCE_CLIENT_NOTFOUND);
}

TEST_F(Invoke, ResultSlots) {
  // No result: null result slot allowed; a non-null one receives null.
  evx_data_t *e = kSentinel;
  srv().answer_value(nullptr);
  // Success without a result leaves the error slot alone, so its old content must not be read as
  // an error; the status decides.
  EXPECT_EQ(zc_invoke(h_.get(), "ping", nullptr, &e, 0, nullptr), ZCE_OK);
  EXPECT_EQ(e, kSentinel);
  evx_data_t *r = kSentinel;
  srv().answer_value(str("dropped").release());  // whatever a handler stores is dropped
  EXPECT_EQ(zc_invoke(h_.get(), "ping", &r, &e, 0, nullptr), ZCE_OK);
  EXPECT_EQ(r, nullptr);
  // Nullable result absent.
  DataPtr key = str("k");
  evx_data_t *argv[1] = {key.get()};
  srv().answer_value(nullptr);
  r = kSentinel;
  EXPECT_EQ(zc_invoke(h_.get(), "find", &r, &e, 1, argv), ZCE_OK);
  EXPECT_EQ(r, nullptr);
  // Non-nullable result absent: a server fault.
  DataPtr text = str("t");
  evx_data_t *echo_argv[2] = {text.get(), nullptr};
  srv().answer_value(nullptr);
  r = kSentinel;
  // The same null answer that "find" accepts is a fault here, because the result of "echo" is not
  // nullable. The result slot stays unwritten.
  EXPECT_EQ(zc_invoke(h_.get(), "echo", &r, &e, 2, echo_argv), ZCE_SERVER_SYSTEM);
  EXPECT_EQ(r, kSentinel);
  // A result of the wrong type.
  srv().answer_value(integer(3).release());
  EXPECT_EQ(zc_invoke(h_.get(), "echo", &r, &e, 2, echo_argv), ZCE_SERVER_SYSTEM);
  EXPECT_EQ(r, kSentinel);
  EXPECT_EQ(e, kSentinel);
  // A record array result.
  int c = 1;
  DataPtr arr(evx_data_new_array(&toy::t_array_Status, 2));
  // The array takes over each element, hence release(); `arr` then owns them all and frees them at
  // the end of the test.
  evx_array_set(arr.get(), 0, status("a", &toy::e_Mood_CALM).release());
  evx_array_set(arr.get(), 1, status("b", &toy::e_Mood_ANGRY, &c).release());
  srv().answer_value(evx_data_copy(arr.get()));
  evx_data_t *tags[1] = {nullptr};
  ASSERT_EQ(zc_invoke(h_.get(), "tags", &r, &e, 1, tags), ZCE_OK);
  EXPECT_TRUE(evx_data_equal(r, arr.get()));
  EXPECT_EQ(evx_array_count(r), 2);
  evx_data_free(r);
}

TEST_F(Invoke, ErrorObject) {
  DataPtr f = fault(2, nullptr);
  srv().answer_error(evx_data_copy(f.get()));
  evx_data_t *r = kSentinel, *e = kSentinel;
  // The fault carries no text, so an absent field inside an error object has to survive the trip
  // as well.
  ASSERT_EQ(zc_invoke(h_.get(), "ping", &r, &e, 0, nullptr), ZCE_SERVER_OBJECT);
  EXPECT_EQ(r, kSentinel);
  EXPECT_TRUE(evx_data_equal(e, f.get()));
  evx_data_free(e);
  srv().answer_error(nullptr);  // error not nullable
  e = kSentinel;
  EXPECT_EQ(zc_invoke(h_.get(), "ping", &r, &e, 0, nullptr), ZCE_SERVER_SYSTEM);
  EXPECT_EQ(e, kSentinel);
}

// The client checks method name, argument count, nullability, types and slots before sending. A
// table row breaks one rule at a time, and the final request count shows that no refused call
// reached the server.
TEST_F(Invoke, RefusedBeforeSending) {
  DataPtr text = str("t"), num = integer(1);
  evx_data_t *r = kSentinel, *e = kSentinel;
  struct {
    const char *what;
    const char *method;
    int argc;
    std::vector<evx_data_t *> argv;
    bool null_result;
    zc_err_t want;
  } table[] = {
      {"unknown method", "nope", 0, {}, false, ZCE_CLIENT_NOTFOUND},
      {"too few", "echo", 1, {text.get()}, false, ZCE_CLIENT_MISMATCH},
      {"too many", "echo", 3, {text.get(), nullptr, nullptr}, false, ZCE_CLIENT_MISMATCH},
      {"argc without vector", "find", 1, {}, false, ZCE_CLIENT_MISMATCH},
      {"null not nullable", "echo", 2, {nullptr, text.get()}, false, ZCE_CLIENT_MISMATCH},
      {"wrong type", "echo", 2, {num.get(), nullptr}, false, ZCE_CLIENT_MISMATCH},
      {"wrong type nullable", "echo", 2, {text.get(), num.get()}, false, ZCE_CLIENT_MISMATCH},
      {"non-singleton enum", "setmood", 1, {&toy::e_Mood_FAKE}, false, ZCE_CLIENT_MISMATCH},
      {"null result slot", "echo", 2, {text.get(), nullptr}, true, ZCE_CLIENT_MISMATCH},
  };
  for (auto &row : table) {
    // An empty vector is turned into an explicit null, since data() of an empty vector need not be
    // null. The "argc without vector" row depends on this to pass argc 1 with no vector.
    evx_data_t **argv = row.argv.empty() ? nullptr : row.argv.data();
    EXPECT_EQ(zc_invoke(h_.get(), row.method, row.null_result ? nullptr : &r, &e, row.argc, argv),
              row.want)
        << row.what;
  }
  // ping can fail with an error object, so the error slot is mandatory even though its result slot
  // may be null.
  EXPECT_EQ(zc_invoke(h_.get(), "ping", &r, nullptr, 0, nullptr), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(zc_invoke(nullptr, "ping", &r, &e, 0, nullptr), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(r, kSentinel);
  EXPECT_EQ(e, kSentinel);
  EXPECT_EQ(srv().request_count(), 0u);
}

TEST_F(Invoke, ManyThreadsOnOneHandle) {
  // A default status needs no queued script, so the threads do not compete for answers and every
  // call can expect the same one.
  srv().set_default_status(ZCE_SERVER_PRIV);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        evx_data_t *r = nullptr, *e = nullptr;
        if (zc_invoke(h_.get(), "ping", &r, &e, 0, nullptr) == ZCE_SERVER_PRIV) ok++;
      }
    });
  for (auto &t : threads) t.join();
  // 4 threads times 200 calls. The server's own count below must agree, which shows that no
  // request was lost or counted twice under contention.
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(srv().request_count(), 800u);
}

// Requests race with publication and withdrawal of other objects and, at the
// end, of their own: each answer is the handler's or ZCE_SERVER_NOTFOUND.
TEST_F(Invoke, ConcurrentPublishAndWithdraw) {
  // This status marks an answer that came from the handler. A withdrawn object yields
  // ZCE_SERVER_NOTFOUND instead, so the two stay distinguishable and anything else counts as bad.
  srv().set_default_status(ZCE_SERVER_PRIV);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, notfound{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&] {
      while (!stop) {
        evx_data_t *r = kSentinel, *e = kSentinel;
        zc_err_t st = zc_invoke(h_.get(), "ping", &r, &e, 0, nullptr);
        if (st == ZCE_SERVER_NOTFOUND)
          notfound++;
        else if (st != ZCE_SERVER_PRIV)
          bad++;
        // Made anew in each round because zc_list consumes its pattern. Having no pairs, it puts
        // no condition on the keys, so the listing runs over the objects that the main thread is
        // adding and removing.
        NamePtr p = make_name(toy::kDomain, {}, NS_GLOB);
        evx_version_t v{1, -1};
        evx_name_t **names = nullptr;
        int count = 0;
        if (zc_list(srv().conn(), p.release(), &v, &names, &count) == ZCE_OK)
          zc_names_free(names, count);
        else
          bad++;
      }
    });
  for (int i = 0; i < 300; i++) {
    std::string k = std::to_string(i);
    zs_object_t *o = srv().publish(&toy::iface_Base, {{"type", "Tmp"}, {"k", k.c_str()}});
    ASSERT_NE(o, nullptr);
    // Every second object goes away again: 150 are withdrawn and 150 stay, so the listings meet
    // both a growing and a shrinking set.
    if (i % 2 == 0) srv().withdraw(o);
  }
  // The callers are still running, so this withdrawal can fall before, during or after one of
  // their requests.
  srv().withdraw(obj_);
  // Until a call meets the withdrawn object: a loaded machine may take a
  // while to run the callers again, a runtime that never says so fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (notfound.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before the joins, because the threads loop until they see it.
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(notfound.load(), 0);
}

// A handler may withdraw its own object and publish another one.
TEST_F(Invoke, HandlerWithdrawsItsOwnObject) {
  // Passed to the handler as its context pointer. The handler is a lambda without captures, as it
  // must convert to a plain function pointer, so whatever it needs or reports goes through here.
  struct Ctx {
    zs_server_t *server;
    zs_object_t *replacement = nullptr;
  } ctx{srv().server()};
  auto invoke = [](void *c, zs_object_t *o, const char *, int, evx_data_t **, evx_data_t **,
                   evx_data_t **) -> zc_err_t {
    auto *x = static_cast<Ctx *>(c);
    // The object is withdrawn while its own request is still running, so the runtime has to keep
    // it in existence until the handler returns. It goes first so that the old and new object do
    // not hold the same name together.
    zs_withdraw(o);
    NamePtr n = make_name(toy::kDomain, {{"type", "Self"}});
    x->replacement =
        zs_publish(x->server, n.get(), &toy::iface_Base, nullptr, nullptr, nullptr, nullptr);
    // The running request still completes normally: the first caller gets ZCE_OK from an object
    // that is already withdrawn.
    return ZCE_OK;
  };
  NamePtr n = make_name(toy::kDomain, {{"type", "Self"}});
  ASSERT_NE(zs_publish(srv().server(), n.get(), &toy::iface_Base, nullptr, nullptr, invoke, &ctx),
            nullptr);
  HandlePtr h = srv().lookup(&toy::iface_Base, {{"type", "Self"}});
  ASSERT_TRUE(h);
  evx_data_t *e = nullptr;
  EXPECT_EQ(zc_invoke(h.get(), "ping", nullptr, &e, 0, nullptr), ZCE_OK);
  EXPECT_NE(ctx.replacement, nullptr);
  // The old handle is bound to the object, not to the name, so it does not switch to the
  // replacement. A fresh lookup of the same name does find the new object.
  EXPECT_EQ(zc_invoke(h.get(), "ping", nullptr, &e, 0, nullptr), ZCE_SERVER_NOTFOUND);
  HandlePtr h2 = srv().lookup(&toy::iface_Base, {{"type", "Self"}});
  ASSERT_TRUE(h2);
  // The replacement has no handlers.
  EXPECT_EQ(zc_invoke(h2.get(), "ping", nullptr, &e, 0, nullptr), ZCE_SERVER_NOTFOUND);
  zs_withdraw(ctx.replacement);
}

// A handler may give its result as kept wire bytes; the runtime takes them
// only for the request running, once, of the member's type, as a slot.
TEST_F(Invoke, AHandlerMayAnswerWithItsResultEncoded) {
  // Each row drives one run of the handler below. The flags select how it departs from a plain
  // encoded answer, and the last three fields give what the handler and the caller should observe.
  struct Case {
    const char *what;
    const evx_type_t *type;  // given with the bytes
    bool twice, also_value, then_error, bad_start;
    int rc;          // of zs_answer_encoded (the first call)
    zc_err_t st;     // the caller's status
    bool the_array;  // the caller receives the array
  } cases[] = {
      {"kept elements", &toy::t_array_Status, false, false, false, false, 0, ZCE_OK, true},
      {"another type", &toy::t_Status, false, false, false, false, -1, ZCE_SERVER_SYSTEM, false},
      {"twice", &toy::t_array_Status, true, false, false, false, 0, ZCE_OK, true},
      {"and a value", &toy::t_array_Status, false, true, false, false, 0, ZCE_SERVER_SYSTEM, false},
      {"then an error", &toy::t_array_Status, false, false, true, false, 0, ZCE_SERVER_OBJECT,
       false},
      {"no slot", &toy::t_array_Status, false, false, false, true, -1, ZCE_SERVER_SYSTEM, false},
  };
  int count = 4;
  DataPtr arr(evx_data_new_array(&toy::t_array_Status, 2));
  evx_array_set(arr.get(), 0, status("a", &toy::e_Mood_CALM).release());
  evx_array_set(arr.get(), 1, status("b", &toy::e_Mood_ANGRY, &count).release());
  // Starts empty and grows as the encoder appends to it; evx_buf_release frees it at the end of
  // the test.
  evx_buf_t kept = {nullptr, 0, 0};
  ASSERT_EQ(evx_encode_array_start(&toy::t_array_Status, 2, &kept), 0);
  // Offset at which the array's start ends and its first element begins. The handler uses it to
  // cut the buffer into two pieces.
  const size_t start = kept.size;
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(evx_encode(&toy::t_Status, evx_array_get(arr.get(), k), &kept), 0);
  struct Ctx {
    const Case *c;
    evx_buf_t *kept;
    size_t start;
    // Neither 0 nor -1, the two values expected from zs_answer_encoded, so a handler that did not
    // run would not pass for one that did.
    int rc = 1, second_rc = 1;
  } ctx{nullptr, &kept, start};
  auto invoke = [](void *p, zs_object_t *, const char *, int, evx_data_t **, evx_data_t **result,
                   evx_data_t **error) -> zc_err_t {
    auto *x = static_cast<Ctx *>(p);
    uint8_t bad = 2;
    // The start and the elements as separate pieces.
    iovec pieces[2] = {{x->kept->data, x->start},
                       {x->kept->data + x->start, x->kept->size - x->start}};
    // Replaces the array's start with a single byte of value 2. The bytes are refused, and as the
    // handler then returns ZCE_OK without a result, the caller gets ZCE_SERVER_SYSTEM.
    if (x->c->bad_start) pieces[0] = {&bad, 1};
    x->rc = zs_answer_encoded(x->c->type, pieces, 2);
    // The second call is refused with -1 but does not undo the first, so the caller still receives
    // the array.
    if (x->c->twice) x->second_rc = zs_answer_encoded(x->c->type, pieces, 2);
    // An encoded answer and a stored value together are contradictory, and the request fails even
    // though zs_answer_encoded itself had returned 0.
    if (x->c->also_value) *result = evx_data_new_array(&toy::t_array_Status, 0);
    // A late error wins over the encoded result accepted before it: the caller sees the error
    // object, and its result slot stays unwritten.
    if (x->c->then_error) {
      *error = fault(5, "late").release();
      return ZCE_SERVER_OBJECT;
    }
    return ZCE_OK;
  };
  NamePtr n = make_name(toy::kDomain, {{"type", "Kept"}});
  zs_object_t *o =
      zs_publish(srv().server(), n.get(), &toy::iface_Base, nullptr, nullptr, invoke, &ctx);
  ASSERT_NE(o, nullptr);
  HandlePtr h = srv().lookup(&toy::iface_Base, {{"type", "Kept"}});
  ASSERT_TRUE(h);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One published object serves all the rows, so the handler learns through the context which
    // one is running. It has to be set before the call.
    ctx.c = &c;
    evx_data_t *r = kSentinel, *e = kSentinel;
    evx_data_t *tags[1] = {nullptr};
    EXPECT_EQ(zc_invoke(h.get(), "tags", &r, &e, 1, tags), c.st);
    EXPECT_EQ(ctx.rc, c.rc);
    if (c.twice) {
      EXPECT_EQ(ctx.second_rc, -1);
    }
    if (c.the_array) {
      EXPECT_TRUE(evx_data_equal(r, arr.get()));
      evx_data_free(r);
    } else {
      EXPECT_EQ(r, kSentinel);
    }
    // In the other rows no error object is delivered, so there is nothing to free and `e` may
    // still hold the sentinel.
    if (c.st == ZCE_SERVER_OBJECT) evx_data_free(e);
  }
  // No request runs on this thread.
  iovec whole = {kept.data, kept.size};
  // The same bytes and type as in the first row, now as one piece. They are refused solely because
  // the call is made outside a handler.
  EXPECT_EQ(zs_answer_encoded(&toy::t_array_Status, &whole, 1), -1);
  // Withdrawn before the buffer is released, because the handler reads the buffer through the
  // context.
  zs_withdraw(o);
  evx_buf_release(&kept);
}

// ---------------------------------------------------------------------------
// Observer
// ---------------------------------------------------------------------------
using Observer = Get;

// The recorder only watches here: with no answer set, the calls go on to the server and return its
// statuses. Calls that fail are recorded just like the one that succeeds.
TEST_F(Observer, SeesCallsExactlyAsMade) {
  CallRecorder rec;
  DataPtr text = str("x");
  evx_data_t *argv[2] = {text.get(), nullptr};
  evx_data_t *r = nullptr, *e = nullptr;
  srv().answer_value(str("y").release());
  ASSERT_EQ(zc_invoke(h_.get(), "echo", &r, &e, 2, argv), ZCE_OK);
  evx_data_free(r);
  // The single scripted answer was used up by "echo", so this call and the next get the default
  // ZCE_SERVER_NOTFOUND.
  EXPECT_EQ(zc_invoke(h_.get(), "ping", nullptr, &e, 0, nullptr), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(zc_get(h_.get(), "title", &r, nullptr), ZCE_SERVER_NOTFOUND);

  ASSERT_EQ(rec.size(), 3u);
  const qor_test::RecordedCall &c0 = rec[0];
  EXPECT_EQ(c0.kind, ZC_CALL_INVOKE);
  EXPECT_EQ(c0.handle, h_.get());
  EXPECT_EQ(c0.member, "echo");
  // Compares the addresses of the slots, not their contents; `r` has already been freed by now.
  EXPECT_EQ(c0.result_slot, &r);
  EXPECT_EQ(c0.error_slot, &e);
  EXPECT_EQ(c0.argc, 2);
  EXPECT_EQ(c0.argv, argv);
  EXPECT_EQ(c0.arg_ptrs, (std::vector<const evx_data_t *>{text.get(), nullptr}));
  // Compares by content what the recorder kept for the argument, while the line above compares the
  // pointers that were passed.
  EXPECT_TRUE(evx_data_equal(c0.arg(0), text.get()));
  const qor_test::RecordedCall &c1 = rec[1];
  EXPECT_TRUE(c1.result_null());
  EXPECT_EQ(c1.argc, 0);
  EXPECT_TRUE(c1.argv_null());
  const qor_test::RecordedCall &c2 = rec[2];
  EXPECT_EQ(c2.kind, ZC_CALL_GET);
  EXPECT_TRUE(c2.error_null());
  EXPECT_FALSE(c2.result_null());
}

TEST_F(Observer, LookupAndRegisterAreSeen) {
  CallRecorder rec;
  NamePtr name = make_name(toy::kDomain, {{"type", "Derived"}});
  zc_instance_t *h = nullptr;
  ASSERT_EQ(zc_lookup(srv().conn(), name.get(), &toy::iface_Base, B_FALSE, &h), ZCE_OK);
  zc_instance_rele(h);
  zc_interface_register(&toy::iface_Other);
  // Two records for three calls: releasing the handle is not reported to the observer.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].kind, ZC_CALL_LOOKUP);
  EXPECT_EQ(rec[0].conn, srv().conn());
  EXPECT_EQ(rec[0].name, name.get());
  EXPECT_EQ(rec[0].iface, &toy::iface_Base);
  EXPECT_EQ(rec[0].strict, B_FALSE);
  EXPECT_EQ(rec[0].handle_out, &h);
  EXPECT_EQ(rec[1].kind, ZC_CALL_REGISTER);
  EXPECT_EQ(rec[1].iface, &toy::iface_Other);
}

TEST_F(Observer, ShortCircuitsWithValuesThatCannotTravel) {
  CallRecorder rec;
  // A non-singleton enumeration value reaches the caller directly.
  rec.answer(ZC_CALL_INVOKE, ZCE_OK, &toy::e_Mood_FAKE);
  evx_data_t *mood[1] = {&toy::e_Mood_CALM};
  evx_data_t *r = nullptr, *e = nullptr;
  ASSERT_EQ(zc_invoke(h_.get(), "setmood", &r, &e, 1, mood), ZCE_OK);
  // As an argument this value is refused with ZCE_CLIENT_MISMATCH, yet as an observer's answer it
  // is delivered as it is. Scripted results skip the checks and the encoding that a real reply
  // goes through.
  EXPECT_EQ(r, &toy::e_Mood_FAKE);
  // The recorder is given the fault and passes it on through the error slot, after which the
  // caller frees it like an error that came from the server.
  rec.answer(ZC_CALL_GET, ZCE_SERVER_OBJECT, nullptr, fault(1, "x").release());
  e = nullptr;
  ASSERT_EQ(zc_get(h_.get(), "status", &r, &e), ZCE_SERVER_OBJECT);
  ASSERT_NE(e, nullptr);
  evx_data_free(e);
  // Any status, no slot written.
  rec.answer(ZC_CALL_LOOKUP, ZCE_CLIENT_CONNERR);
  zc_instance_t *h = nullptr;
  NamePtr name = make_name(toy::kDomain, {{"type", "Derived"}});
  EXPECT_EQ(zc_lookup(srv().conn(), name.get(), &toy::iface_Base, B_TRUE, &h), ZCE_CLIENT_CONNERR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(srv().request_count(), 0u);  // the server saw nothing
  // A custom answerer.
  rec.set_answerer([](const zc_call_t &c) {
    // ZC_OBSERVE_PASS lets the call proceed normally, while another value becomes the status of
    // the call. Registration alone is answered here, and the other kinds pass.
    return c.zcc_kind == ZC_CALL_REGISTER ? static_cast<int>(ZCE_SERVER_EXISTS) : ZC_OBSERVE_PASS;
  });
  EXPECT_EQ(zc_interface_register(&toy::iface_Base), ZCE_SERVER_EXISTS);
}

}  // namespace
