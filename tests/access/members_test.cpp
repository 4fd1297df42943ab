#include "members.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qor_client.h"
#include "zavclient.h"

namespace qoraccess {
namespace {

constexpr const char *kDomain = "org.zav.qor";

evx_object_t *interface_of(const char *name) {
  // Asking for the module's version keeps the library, which registers its
  // interfaces when loaded, linked in.
  EXPECT_EQ(_zav_get_qor_major_version(), 1);
  auto *iface = zc_interface_find(kDomain, name);
  EXPECT_NE(iface, nullptr) << name;
  return iface;
}

// The table and the module's own descriptors cannot disagree: every member
// the interfaces declare has a row under the interface that declares it,
// and a refusal takes the error record form exactly where the member has
// an error type.
TEST(MembersTest, EveryDeclaredMemberHasARowWithTheRightDenialForm) {
  std::set<std::string> declared;
  for (const char *name : {"Entity", "Service", "Instance", "Master"}) {
    auto *iface = interface_of(name);
    if (!iface) continue;
    for (int k = 0; k < iface->ao_nattributes; ++k) {
      const auto *attribute = iface->ao_attributes[k];
      const auto *row = find_member(MemberKind::Attribute, name, attribute->aa_name);
      ASSERT_NE(row, nullptr) << name << "." << attribute->aa_name;
      EXPECT_EQ(row->denial == DenialForm::QorError, attribute->aa_read_error != nullptr)
          << attribute->aa_name;
      declared.insert(std::string(row->interface) + "." + attribute->aa_name);
    }
    for (int k = 0; k < iface->ao_nmethods; ++k) {
      const auto *method = iface->ao_methods[k];
      const auto *row = find_member(MemberKind::Method, name, method->am_name);
      ASSERT_NE(row, nullptr) << name << "." << method->am_name;
      EXPECT_EQ(row->denial == DenialForm::QorError, method->am_error != nullptr);
      if (row->target_argument >= 0) {
        EXPECT_LT(row->target_argument, method->am_nargs) << method->am_name;
      }
      declared.insert(std::string(row->interface) + "." + method->am_name);
    }
    for (int k = 0; k < iface->ao_nevents; ++k) {
      const auto *row = find_member(MemberKind::Subscription, name, iface->ao_events[k].ae_name);
      ASSERT_NE(row, nullptr) << iface->ao_events[k].ae_name;
      EXPECT_EQ(row->denial, DenialForm::Privilege);
      EXPECT_EQ(row->scope, Scope::Manager);
      declared.insert(std::string(row->interface) + "." + iface->ao_events[k].ae_name);
    }
  }
  std::set<std::string> tabled;
  for (const auto &member : members())
    if (member.kind != MemberKind::Lookup && member.kind != MemberKind::Listing)
      tabled.insert(std::string(member.interface) + "." + std::string(member.name));
  EXPECT_EQ(tabled, declared) << "rows for members the module does not have";
}

TEST(MembersTest, RightsByKindOfWork) {
  const std::set<std::string> operate = {"clear",    "restart", "refresh",
                                         "maintain", "enable",  "disable"};
  for (const auto &member : members()) {
    std::string name(member.name);
    Right expected = Right::Read;
    if (operate.count(name)) expected = Right::Operate;
    if (name.rfind("delete", 0) == 0 || name.rfind("write", 0) == 0 || name == "createPG")
      expected = Right::Modify;
    EXPECT_EQ(member.right, expected) << name;
    EXPECT_EQ(member.changes, expected != Right::Read) << name;
    // qoradm reports a bare refusal as a missing read right.
    if (member.denial == DenialForm::Privilege) {
      EXPECT_EQ(member.right, Right::Read) << name;
    }
  }
  EXPECT_EQ(find_member(MemberKind::Method, "Service", "enable"), nullptr);
  EXPECT_EQ(find_member(MemberKind::Attribute, "Master", "fmri"), nullptr);
  const auto *lookup = find_member(MemberKind::Lookup, "Instance", "ignored");
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->denial, DenialForm::Privilege);
  EXPECT_TRUE(find_member(MemberKind::Listing, "Service", "")->filtered);
  EXPECT_TRUE(find_member(MemberKind::Attribute, "Master", "instances")->filtered);
  EXPECT_FALSE(find_member(MemberKind::Attribute, "Service", "instances")->filtered);
}

TEST(MembersTest, ARefusalNamesTheMissingRightAndWhatWasRefused) {
  auto who = make_identity(61731, 61732, {});
  const auto *write = find_member(MemberKind::Method, "Instance", "writeProperty");
  auto refusal = refuse(*write, Right::Modify, who, "qor:/network/web:default", "httpd/port");
  EXPECT_EQ(refusal.form, DenialForm::QorError);
  EXPECT_EQ(refusal.target, "PROPERTY");
  EXPECT_EQ(refusal.aux, "httpd/port");
  EXPECT_EQ(refusal.message,
            "uid 61731 lacks the modify right on qor:/network/web:default (writeProperty refused)");

  const auto *enable = find_member(MemberKind::Method, "Instance", "enable");
  refusal = refuse(*enable, Right::Operate, who, "qor:/network/web:default", std::nullopt);
  EXPECT_EQ(refusal.target, "NONE");
  EXPECT_EQ(refusal.aux, "qor:/network/web:default");
  EXPECT_NE(refusal.message.find("the operate right"), std::string::npos);

  const auto *snapshot = find_member(MemberKind::Method, "Instance", "readSnapshotPGs");
  refusal = refuse(*snapshot, Right::Read, who, "qor:/network/web:default", std::nullopt);
  EXPECT_EQ(refusal.target, "SNAPSHOT");
  EXPECT_EQ(refusal.aux, "qor:/network/web:default") << "a snapshot argument without value";
}

}  // namespace
}  // namespace qoraccess
