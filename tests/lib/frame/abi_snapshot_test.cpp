// The layout of every public record, as committed: a change to a member's
// type, order or padding shows up here as a failing test, so an ABI change is
// always a decision and never an accident. Offsets are those of LP64 Linux.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qor_client.h"

namespace {

// One member of a record: the offset this build gives it beside the committed one. QOR_MEMBER
// takes the name and the offset from the same token, so a failure message cannot name a different
// member from the one measured.
struct Member {
  const char *name;
  std::size_t offset;
  std::size_t expected;
};

// One record with its total size as well as its members. The size is needed because a member
// appended at the end moves none of the listed offsets but can still make the record larger.
struct Layout {
  const char *record;
  std::size_t size;
  std::size_t expected_size;
  std::vector<Member> members;
};

// clang-format off
#define QOR_MEMBER(T, M, EXPECTED) Member{#M, offsetof(T, M), EXPECTED}
// clang-format on

const std::vector<Layout> &layouts() {
  // Built on the first call and shared afterwards. The left-hand figures come from the compiler
  // and the right-hand ones are typed in, so copying the former over the latter would hide a
  // change. Gaps show the width of a member with its padding: in qor_PropTemplate_t, spt_proptype
  // at 8, spt_required at 12 and spt_name at 16 leave four bytes for each of the first two, while
  // sd_modtime in qor_Decoration_t takes sixteen, from 16 to 32.
  static const std::vector<Layout> table = {
      {"qor_Dependency_t",
       sizeof(qor_Dependency_t),
       32,
       {QOR_MEMBER(qor_Dependency_t, sd_name, 0), QOR_MEMBER(qor_Dependency_t, sd_target, 8),
        QOR_MEMBER(qor_Dependency_t, sd_target_count, 16),
        QOR_MEMBER(qor_Dependency_t, sd_grouping, 20),
        QOR_MEMBER(qor_Dependency_t, sd_restartOn, 24)}},
      {"qor_Property_t",
       sizeof(qor_Property_t),
       32,
       {QOR_MEMBER(qor_Property_t, sp_name, 0), QOR_MEMBER(qor_Property_t, sp_type, 8),
        QOR_MEMBER(qor_Property_t, sp_values, 16),
        QOR_MEMBER(qor_Property_t, sp_values_count, 24)}},
      {"qor_Manpage_t",
       sizeof(qor_Manpage_t),
       24,
       {QOR_MEMBER(qor_Manpage_t, sm_title, 0), QOR_MEMBER(qor_Manpage_t, sm_section, 8),
        QOR_MEMBER(qor_Manpage_t, sm_path, 16)}},
      {"qor_Doclink_t",
       sizeof(qor_Doclink_t),
       16,
       {QOR_MEMBER(qor_Doclink_t, sd_name, 0), QOR_MEMBER(qor_Doclink_t, sd_uri, 8)}},
      {"qor_PropertyGroup_t",
       sizeof(qor_PropertyGroup_t),
       24,
       {QOR_MEMBER(qor_PropertyGroup_t, spg_name, 0), QOR_MEMBER(qor_PropertyGroup_t, spg_type, 8),
        QOR_MEMBER(qor_PropertyGroup_t, spg_flags, 16)}},
      {"qor_PGTemplate_t",
       sizeof(qor_PGTemplate_t),
       40,
       {QOR_MEMBER(qor_PGTemplate_t, spgt_pgname, 0), QOR_MEMBER(qor_PGTemplate_t, spgt_pgtype, 8),
        QOR_MEMBER(qor_PGTemplate_t, spgt_required, 16),
        QOR_MEMBER(qor_PGTemplate_t, spgt_name, 24),
        QOR_MEMBER(qor_PGTemplate_t, spgt_description, 32)}},
      {"qor_PropTemplate_t",
       sizeof(qor_PropTemplate_t),
       80,
       {QOR_MEMBER(qor_PropTemplate_t, spt_propname, 0),
        QOR_MEMBER(qor_PropTemplate_t, spt_proptype, 8),
        QOR_MEMBER(qor_PropTemplate_t, spt_required, 12),
        QOR_MEMBER(qor_PropTemplate_t, spt_name, 16),
        QOR_MEMBER(qor_PropTemplate_t, spt_description, 24),
        QOR_MEMBER(qor_PropTemplate_t, spt_units, 32),
        QOR_MEMBER(qor_PropTemplate_t, spt_visibility, 40),
        QOR_MEMBER(qor_PropTemplate_t, spt_cardinality_min, 48),
        QOR_MEMBER(qor_PropTemplate_t, spt_cardinality_max, 56),
        QOR_MEMBER(qor_PropTemplate_t, spt_separators, 64),
        QOR_MEMBER(qor_PropTemplate_t, spt_separators_count, 72)}},
      {"qor_PropChange_t",
       sizeof(qor_PropChange_t),
       32,
       {QOR_MEMBER(qor_PropChange_t, spc_name, 0), QOR_MEMBER(qor_PropChange_t, spc_type, 8),
        QOR_MEMBER(qor_PropChange_t, spc_values, 16),
        QOR_MEMBER(qor_PropChange_t, spc_values_count, 24)}},
      {"qor_Decoration_t",
       sizeof(qor_Decoration_t),
       56,
       {QOR_MEMBER(qor_Decoration_t, sd_layer, 0), QOR_MEMBER(qor_Decoration_t, sd_bundle, 8),
        QOR_MEMBER(qor_Decoration_t, sd_modtime, 16), QOR_MEMBER(qor_Decoration_t, sd_type, 32),
        QOR_MEMBER(qor_Decoration_t, sd_values, 40),
        QOR_MEMBER(qor_Decoration_t, sd_values_count, 48)}},
      {"qor_QorError_t",
       sizeof(qor_QorError_t),
       24,
       {QOR_MEMBER(qor_QorError_t, sqe_error, 0), QOR_MEMBER(qor_QorError_t, sqe_target, 4),
        QOR_MEMBER(qor_QorError_t, sqe_aux, 8), QOR_MEMBER(qor_QorError_t, sqe_message, 16)}},
      {"qor_ExtendedState_t",
       sizeof(qor_ExtendedState_t),
       48,
       {QOR_MEMBER(qor_ExtendedState_t, ses_state, 0),
        QOR_MEMBER(qor_ExtendedState_t, ses_nextState, 4),
        QOR_MEMBER(qor_ExtendedState_t, ses_auxstate, 8),
        QOR_MEMBER(qor_ExtendedState_t, ses_stime, 16),
        QOR_MEMBER(qor_ExtendedState_t, ses_contractid, 32),
        QOR_MEMBER(qor_ExtendedState_t, ses_enabled_state, 36),
        QOR_MEMBER(qor_ExtendedState_t, ses_enabled_temp, 40)}},
      {"qor_LogInfo_t",
       sizeof(qor_LogInfo_t),
       40,
       {QOR_MEMBER(qor_LogInfo_t, sli_name, 0), QOR_MEMBER(qor_LogInfo_t, sli_size, 8),
        QOR_MEMBER(qor_LogInfo_t, sli_MTime, 16), QOR_MEMBER(qor_LogInfo_t, sli_contents, 32)}},
      {"qor_StructService_t",
       sizeof(qor_StructService_t),
       32,
       {QOR_MEMBER(qor_StructService_t, sss_fmri, 0),
        QOR_MEMBER(qor_StructService_t, sss_objectName, 8),
        QOR_MEMBER(qor_StructService_t, sss_instances, 16),
        QOR_MEMBER(qor_StructService_t, sss_instances_count, 24)}},
      {"qor_StructInstance_t",
       sizeof(qor_StructInstance_t),
       40,
       {QOR_MEMBER(qor_StructInstance_t, ssi_fmri, 0),
        QOR_MEMBER(qor_StructInstance_t, ssi_objectName, 8),
        QOR_MEMBER(qor_StructInstance_t, ssi_stime, 16),
        QOR_MEMBER(qor_StructInstance_t, ssi_state, 32)}},
      {"qor_StateChange_t",
       sizeof(qor_StateChange_t),
       48,
       {QOR_MEMBER(qor_StateChange_t, ssc_source, 0), QOR_MEMBER(qor_StateChange_t, ssc_state, 8),
        QOR_MEMBER(qor_StateChange_t, ssc_nextState, 12),
        QOR_MEMBER(qor_StateChange_t, ssc_auxState, 16),
        QOR_MEMBER(qor_StateChange_t, ssc_stateTime, 24),
        QOR_MEMBER(qor_StateChange_t, ssc_reason, 40)}},
      {"qor_Addition_t",
       sizeof(qor_Addition_t),
       32,
       {QOR_MEMBER(qor_Addition_t, sa_name, 0), QOR_MEMBER(qor_Addition_t, sa_frmi, 8),
        QOR_MEMBER(qor_Addition_t, sa_instance, 16), QOR_MEMBER(qor_Addition_t, sa_service, 24)}},
      {"qor_Removal_t", sizeof(qor_Removal_t), 8, {QOR_MEMBER(qor_Removal_t, sr_fmri, 0)}},
  };
  return table;
}

// Compares the build with the table. The comparisons are EXPECTs, so one run lists all members
// that moved; inserting a member early in a record usually shifts those after it as well.
TEST(AbiSnapshot, EveryRecordKeepsItsLayout) {
  // With 4-byte pointers the second member of qor_Doclink_t would sit at 4 and not at 8, so the
  // figures mean nothing on such a platform and the test is skipped there, not failed.
  if (sizeof(void *) != 8 || sizeof(long) != 8) {
    GTEST_SKIP() << "the snapshot is of an LP64 layout";
  }
  // Guards the table itself: a row lost by accident would otherwise take its checks with it
  // unnoticed. A new public record needs its own row and a higher number here.
  ASSERT_EQ(layouts().size(), 17U);
  for (const Layout &layout : layouts()) {
    // The record's name is added because the two numbers alone would not tell which row failed.
    EXPECT_EQ(layout.size, layout.expected_size) << layout.record;
    for (const Member &member : layout.members) {
      EXPECT_EQ(member.offset, member.expected) << layout.record << "::" << member.name;
    }
  }
}

// C leaves the width of an enumeration to the compiler, yet the records depend on it. In
// qor_QorError_t, sqe_error at 0 is followed by sqe_target at 4, so a wider code would push the
// rest along. Unlike the test above there is no skip, since these sizes do not depend on the width
// of pointers or long.
TEST(AbiSnapshot, EnumerationsAndBooleansAre32Bits) {
  EXPECT_EQ(sizeof(boolean_t), 4U);
  EXPECT_EQ(sizeof(qor_DepGrouping_t), 4U);
  EXPECT_EQ(sizeof(qor_DepRestart_t), 4U);
  EXPECT_EQ(sizeof(qor_PropertyType_t), 4U);
  EXPECT_EQ(sizeof(qor_PropertyVisibility_t), 4U);
  EXPECT_EQ(sizeof(qor_ErrorCode_t), 4U);
  EXPECT_EQ(sizeof(qor_ErrorTarget_t), 4U);
  EXPECT_EQ(sizeof(qor_QORState_t), 4U);
  // Not a field of the table's records as listed, but the status type that the client calls
  // return, so its width is part of the binary interface too.
  EXPECT_EQ(sizeof(zc_err_t), 4U);
}

}  // namespace
