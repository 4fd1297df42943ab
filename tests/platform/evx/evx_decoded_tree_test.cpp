// Decoded trees: a decoded value and everything in it live in a few large
// blocks that go back at once, and every value in them still behaves as a
// heap value does (held parts outlive the root, names keep their own
// references, fields can be replaced, copies are independent).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "evx.h"
#include "evx_test_types.hpp"

using namespace evxt;

namespace {

int count_hook(size_t /*size*/, void *context) {
  ++*static_cast<long *>(context);
  return 0;
}

// `n` Inner records "label<i>" with count i and colour i % 3.
evx_data_t *make_inners(int n) {
  evx_data_t *list = evx_data_new_array(&t_array_Inner, n);
  for (int i = 0; i < n; i++) {
    const std::string label = "label" + std::to_string(i);
    evx_array_set(list, i, make_inner(label.c_str(), &i, evx_data_enum(&t_Color, i % 3)));
  }
  return list;
}

// Decodes all of `bytes` as `type`, counting the data library's allocations.
evx_data_t *decode_counting(const evx_type_t *type, const std::vector<uint8_t> &bytes,
                            long *allocations) {
  size_t off = 0;
  evx_data_t *v = nullptr;
  evx_set_alloc_hook(count_hook, allocations);
  const int rc = evx_decode(type, bytes.data(), bytes.size(), &off, &v);
  evx_set_alloc_hook(nullptr, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(off, bytes.size());
  return v;
}

const char *label_of(evx_data_t *inner) {
  return evx_struct_get(inner, "label")->d_data.string;
}

TEST(EvxDecodedTree, TakesAFewBlocksWhateverItsSize) {
  for (int n : {1, 100, 10000}) {
    SCOPED_TRACE(n);
    LeakCheck leaks;
    Data built(make_inners(n));
    const std::vector<uint8_t> bytes = encode(&t_array_Inner, built.get());
    long allocations = 0;
    Data decoded(decode_counting(&t_array_Inner, bytes, &allocations));
    ASSERT_NE(decoded, nullptr);
    EXPECT_LE(allocations, 4) << "one heap block per value is what a tree of " << 3 * n + 1
                              << " values must not take";
    EXPECT_EQ(leaks.values(), 2 * (3 * n + 1)) << "every decoded value counts as live";
    EXPECT_EQ(evx_data_equal(decoded.get(), built.get()), B_TRUE);
  }
}

TEST(EvxDecodedTree, HeldPartsOutliveTheRoot) {
  LeakCheck leaks;
  Data built(make_inners(50));
  long allocations = 0;
  evx_data_t *root =
      decode_counting(&t_array_Inner, encode(&t_array_Inner, built.get()), &allocations);
  evx_data_t *element = evx_data_hold(evx_array_get(root, 7));
  evx_data_t *label = evx_data_hold(evx_struct_get(evx_array_get(root, 40), "label"));
  const long before = leaks.values();
  evx_data_free(root);
  // The element keeps its struct, label and count; the other label itself.
  EXPECT_EQ(leaks.values(), before - (3 * 50 + 1) + 3 + 1);
  EXPECT_STREQ(label_of(element), "label7");
  EXPECT_EQ(evx_struct_get(element, "count")->d_data.integer, 7);
  EXPECT_EQ(evx_struct_get(element, "color"), evx_data_enum(&t_Color, 1));
  EXPECT_STREQ(label->d_data.string, "label40");
  evx_data_free(element);
  EXPECT_STREQ(label->d_data.string, "label40");
  evx_data_free(label);
}

TEST(EvxDecodedTree, NamesKeepTheirOwnReferences) {
  LeakCheck leaks;
  Data built(make_outer());
  long allocations = 0;
  evx_data_t *root = decode_counting(&t_Outer, encode(&t_Outer, built.get()), &allocations);
  Name name(evx_name_hold(evx_struct_get(root, "name")->d_data.name));
  evx_data_free(root);
  EXPECT_EQ(evx_name_equal(name.get(), evx_struct_get(built.get(), "name")->d_data.name), B_TRUE);
}

TEST(EvxDecodedTree, PartsMoveBetweenDecodedAndBuiltValues) {
  LeakCheck leaks;
  Data built(make_inners(3));
  long allocations = 0;
  const std::vector<uint8_t> bytes = encode(&t_array_Inner, built.get());
  Data decoded(decode_counting(&t_array_Inner, bytes, &allocations));
  evx_data_t *first = evx_array_get(decoded.get(), 0);

  // A built value replaces a decoded field; the decoded one is released.
  const long before = leaks.values();
  EXPECT_EQ(evx_struct_set(first, "label", evx_data_new_string("replaced")), 0);
  EXPECT_EQ(leaks.values(), before);
  EXPECT_STREQ(label_of(first), "replaced");

  // A decoded element goes into a built array and outlives its tree there.
  Data holder(evx_data_new_array(&t_array_Inner, 1));
  EXPECT_EQ(evx_array_set(holder.get(), 0, evx_data_hold(evx_array_get(decoded.get(), 2))), 0);
  // A decoded element of another tree replaces one of this tree.
  Data other(decode_counting(&t_array_Inner, bytes, &allocations));
  EXPECT_EQ(evx_array_set(decoded.get(), 1, evx_data_hold(evx_array_get(other.get(), 0))), 0);
  other.reset();
  EXPECT_STREQ(label_of(evx_array_get(decoded.get(), 1)), "label0");
  decoded.reset();
  EXPECT_STREQ(label_of(evx_array_get(holder.get(), 0)), "label2");
}

// A part released alone (what the library never does) is a dead value that
// the entry points report, while its tree still holds the memory.
TEST(EvxDecodedTreeDeathTest, APartReleasedAloneIsReportedWhenUsed) {
  Data built(make_inners(3));
  const std::vector<uint8_t> bytes = encode(&t_array_Inner, built.get());
  EXPECT_DEATH(
      {
        long allocations = 0;
        evx_data_t *root = decode_counting(&t_array_Inner, bytes, &allocations);
        evx_data_t *first = evx_array_get(root, 0);
        evx_data_free(first);
        evx_struct_get(first, "label");
      },
      "misuse in evx_struct_get: .* is not a live data value");
}

TEST(EvxDecodedTree, CopiesAreIndependent) {
  LeakCheck leaks;
  Data built(make_outer());
  long allocations = 0;
  evx_data_t *root = decode_counting(&t_Outer, encode(&t_Outer, built.get()), &allocations);
  Data copy(evx_data_copy(root));
  evx_data_free(root);
  EXPECT_EQ(evx_data_equal(copy.get(), built.get()), B_TRUE);
}

TEST(EvxDecodedTree, CutShortAnywhereLeavesNothing) {
  Data built(make_inners(4));
  const std::vector<uint8_t> bytes = encode(&t_array_Inner, built.get());
  for (size_t size = 0; size < bytes.size(); size++) {
    SCOPED_TRACE(size);
    LeakCheck leaks;
    size_t off = 0;
    evx_data_t *v = nullptr;
    EXPECT_EQ(evx_decode(&t_array_Inner, bytes.data(), size, &off, &v), -1);
    EXPECT_EQ(v, nullptr);
  }
}

// The root and held parts released at once on several threads: whoever
// releases last returns the blocks, exactly once.
TEST(EvxDecodedTree, PartsReleasedOnSeveralThreads) {
  LeakCheck leaks;
  Data built(make_inners(200));
  const std::vector<uint8_t> bytes = encode(&t_array_Inner, built.get());
  for (int round = 0; round < 20; round++) {
    long allocations = 0;
    evx_data_t *root = decode_counting(&t_array_Inner, bytes, &allocations);
    std::vector<evx_data_t *> held[2];
    for (int i = 0; i < 200; i++) held[i % 2].push_back(evx_data_hold(evx_array_get(root, i)));
    std::vector<std::thread> threads;
    for (auto &part : held) {
      threads.emplace_back([&part] {
        for (evx_data_t *v : part) {
          EXPECT_EQ(std::strncmp(label_of(v), "label", 5), 0);
          evx_data_free(v);
        }
      });
    }
    threads.emplace_back([root] { evx_data_free(root); });
    for (std::thread &t : threads) t.join();
  }
}

}  // namespace
