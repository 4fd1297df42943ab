// Fuzzes the wire decoder alone. The first byte picks the descriptor (a
// module structure, array or enumeration, a built-in, or one of the synthetic
// descriptors that probe the decoder's limits); the rest is decoded as a
// sequence of slots of it, each from where the previous one ended, the way a
// call's arguments follow each other in one buffer. For every slot:
//  - a failed decode hands nothing out and leaves the offset where it was;
//  - a value that decodes re-encodes to exactly the bytes it was decoded from
//    (the encoding is canonical), the re-encoding decodes to an equal value
//    and encodes to the same bytes again (decode -> encode -> decode stable),
//    and a deep copy is equal and encodes the same;
//  - every plain name in it survives its canonical text (to_string -> parse);
//  - parts of a decoded value held with evx_data_hold outlive its root: after
//    the root's release each still encodes to what it encoded before;
// for the first slot, decoding it again with one of its allocations refused
// fails as exhaustion (-2), again handing nothing out; and after the input the
// counts of live data values and names are back where they started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "evx.h"
#include "fuzz_types.h"

using qor::fuzz::require;

namespace {

// Slots decoded per input at most: enough to exercise the offsets, few
// enough to keep every execution short.
constexpr int kMaxSlots = 8;

// Counts the data library's allocations and refuses the one numbered
// `refuse` (counting from 1; 0 refuses none).
struct AllocationCounter {
  long made = 0;
  long refuse = 0;
};

int count_allocation(size_t /*size*/, void *context) {
  auto *counter = static_cast<AllocationCounter *>(context);
  return ++counter->made == counter->refuse ? 1 : 0;
}

bool same_bytes(const evx_buf_t &buf, const uint8_t *bytes, size_t size) {
  return buf.size == size && (size == 0 || std::memcmp(buf.data, bytes, size) == 0);
}

// Decodes one slot starting at `start`; on failure the offset must still be
// `start` and the out null.
int decode(const evx_type_t *type, const uint8_t *bytes, size_t size, size_t start, size_t *offset,
           evx_data_t **out) {
  *offset = start;
  evx_data_t *sentinel = reinterpret_cast<evx_data_t *>(uintptr_t{1});
  *out = sentinel;
  const int rc = evx_decode(type, bytes, size, offset, out);
  if (rc != 0) {
    require(rc == -1 || rc == -2, "decode returns 0, -1 or -2");
    require(*out == nullptr, "a failed decode hands no value out");
    require(*offset == start, "a failed decode leaves the offset unchanged");
  } else {
    require(*out != sentinel, "a decode sets the out");
    require(*offset > start && *offset <= size, "a decode consumes a slot within the input");
  }
  return rc;
}

// Plain names go to their canonical text and back unchanged.
void check_names(const evx_data_t *value) {
  if (value == nullptr || value->d_type == nullptr) return;
  switch (value->d_type->t_type) {
    case DT_NAME: {
      const evx_name_t *name = value->d_data.name;
      if (evx_name_scheme(name) != -1) return;  // patterns have no text form
      char *text = evx_name_to_string(name);
      require(text != nullptr, "a name has a canonical text");
      evx_name_t *parsed = evx_name_parse(text);
      require(parsed != nullptr, "a canonical text parses");
      require(evx_name_equal(parsed, name) == B_TRUE, "a name survives its canonical text");
      evx_name_rele(parsed);
      std::free(text);
      return;
    }
    case DT_ARRAY:
      for (int i = 0; i < evx_array_count(value); i++) check_names(evx_array_get(value, i));
      return;
    case DT_STRUCT:
      for (unsigned i = 0; i < value->d_rsize; i++) check_names(value->d_data.array[i]);
      return;
    default:
      return;
  }
}

// The values inside `value` (array elements, structure fields, and theirs),
// depth first, enumeration singletons left out.
void collect_parts(evx_data_t *value, std::vector<evx_data_t *> &parts) {
  if (value == nullptr || value->d_type == nullptr) return;
  const int kind = value->d_type->t_type;
  if (kind != DT_ARRAY && kind != DT_STRUCT) return;
  const unsigned count =
      kind == DT_ARRAY ? static_cast<unsigned>(evx_array_count(value)) : value->d_rsize;
  for (unsigned i = 0; i < count; i++) {
    evx_data_t *part =
        kind == DT_ARRAY ? evx_array_get(value, static_cast<int>(i)) : value->d_data.array[i];
    if (part == nullptr || part->d_type == nullptr || part->d_type->t_type == DT_ENUM) continue;
    parts.push_back(part);
    collect_parts(part, parts);
  }
}

// Holds a few parts of `root` picked by `pick`, releases the root, and checks
// that every held part still reads and encodes as before; releases them.
void check_parts_outlive_root(evx_data_t *root, uint32_t pick) {
  std::vector<evx_data_t *> parts;
  collect_parts(root, parts);
  struct Held {
    evx_data_t *value;
    evx_buf_t before;
  };
  std::vector<Held> held;
  for (int k = 0; k < 4 && !parts.empty(); k++, pick = pick * 16777619u + 1) {
    evx_data_t *part = parts[pick % parts.size()];
    Held h{evx_data_hold(part), {}};
    require(h.value == part, "holding a part returns it");
    require(evx_encode(part->d_type, part, &h.before) == 0, "a part encodes");
    held.push_back(h);
  }
  evx_data_free(root);
  for (Held &h : held) {
    evx_buf_t after{};
    require(evx_encode(h.value->d_type, h.value, &after) == 0, "a held part encodes");
    require(same_bytes(after, h.before.data, h.before.size),
            "a held part is unchanged by its root's release");
    evx_buf_release(&after);
    evx_buf_release(&h.before);
    evx_data_free(h.value);
  }
}

// Checks the slot at `start`; returns where the next one begins, or 0 when
// this one did not decode.
size_t check_slot(const evx_type_t *type, const uint8_t *bytes, size_t size, size_t start,
                  long *allocations) {
  AllocationCounter counter;
  evx_set_alloc_hook(count_allocation, &counter);
  size_t end = 0;
  evx_data_t *first = nullptr;
  const int rc = decode(type, bytes, size, start, &end, &first);
  evx_set_alloc_hook(nullptr, nullptr);
  *allocations = counter.made;
  if (rc != 0) {
    // Without the hook nothing was refused, so this is malformed input.
    require(rc == -1, "only malformed input fails without an allocation failure");
    return 0;
  }

  evx_buf_t encoded{};
  require(evx_encode(type, first, &encoded) == 0, "a decoded value encodes");
  require(same_bytes(encoded, bytes + start, end - start),
          "a decoded value re-encodes to the bytes it came from");

  size_t again = 0;
  evx_data_t *second = nullptr;
  require(decode(type, encoded.data, encoded.size, 0, &again, &second) == 0,
          "a re-encoding decodes");
  require(again == encoded.size, "a re-encoding is decoded whole");
  require(evx_data_equal(first, second) == B_TRUE, "decode -> encode -> decode is stable");

  evx_buf_t reencoded{};
  require(evx_encode(type, second, &reencoded) == 0, "the second decode encodes");
  require(same_bytes(reencoded, encoded.data, encoded.size),
          "the second encoding is byte-identical");

  if (first != nullptr) {
    evx_data_t *copy = evx_data_copy(first);
    require(copy != nullptr, "a decoded value can be copied");
    require(evx_data_equal(copy, first) == B_TRUE, "a copy is equal");
    evx_buf_t copied{};
    require(evx_encode(type, copy, &copied) == 0, "a copy encodes");
    require(same_bytes(copied, encoded.data, encoded.size), "a copy encodes the same");
    evx_buf_release(&copied);
    evx_data_free(copy);
  }
  check_names(first);

  evx_buf_release(&reencoded);
  evx_buf_release(&encoded);
  uint32_t pick = 2166136261u;  // FNV-1a over the slot's bytes
  for (size_t i = start; i < end; i++) pick = (pick ^ bytes[i]) * 16777619u;
  check_parts_outlive_root(second, pick);
  evx_data_free(first);
  return end;
}

// Refuses one of the first slot's allocations, picked from the input itself
// so that the run stays deterministic.
void check_exhaustion(const evx_type_t *type, const uint8_t *bytes, size_t size, long allocations) {
  if (allocations == 0) return;
  uint32_t pick = 2166136261u;  // FNV-1a over the input
  for (size_t i = 0; i < size; i++) pick = (pick ^ bytes[i]) * 16777619u;
  AllocationCounter counter;
  counter.refuse = 1 + static_cast<long>(pick % static_cast<uint32_t>(allocations));
  evx_set_alloc_hook(count_allocation, &counter);
  size_t end = 0;
  evx_data_t *value = nullptr;
  const int rc = decode(type, bytes, size, 0, &end, &value);
  evx_set_alloc_hook(nullptr, nullptr);
  require(rc == -2, "a refused allocation fails the decode as exhaustion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const qor::fuzz::FuzzType &chosen = qor::fuzz::decode_type(data[0]);
  const uint8_t *bytes = data + 1;
  const size_t length = size - 1;
  const long values = evx_stats_live_values();
  const long names = evx_stats_live_names();

  long first_allocations = 0;
  size_t start = 0;
  for (int slot = 0; slot < kMaxSlots && (slot == 0 || start < length); slot++) {
    long allocations = 0;
    const size_t next = check_slot(chosen.type, bytes, length, start, &allocations);
    if (slot == 0) first_allocations = allocations;
    require(evx_stats_live_values() == values, "live values back to start after a slot");
    require(evx_stats_live_names() == names, "live names back to start after a slot");
    if (next == 0) break;
    start = next;
  }
  check_exhaustion(chosen.type, bytes, length, first_allocations);

  require(evx_stats_live_values() == values, "live values back to start");
  require(evx_stats_live_names() == names, "live names back to start");
  return 0;
}
