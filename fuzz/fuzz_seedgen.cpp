// Writes the seed corpus of both harnesses:
//   fuzz_seedgen <corpus-dir>
// fills <corpus-dir>/fuzz_decode and <corpus-dir>/fuzz_receive (which must
// exist) with valid encodings of the module's records, arrays and
// enumerations, built generically from their descriptors, and a few hostile
// inputs made by hand. Only the data library's public constructors and the
// wire encoder are used, so the seeds do not depend on the library's own
// converters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evx.h"
#include "fuzz_types.h"
#include "qor_client.h"

using qor::fuzz::fuzz_type;
using qor::fuzz::fuzz_type_index;
using qor::fuzz::require;

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before the first seed is written; write_seed adds the slashes itself.
std::string g_root;

// Writes one seed as root/harness/name. An existing file of that name is replaced, so two seeds of
// one harness sharing a name would leave only the later one. Nothing here creates the directory; a
// missing one stops the run at the first check.
void write_seed(const char *harness, const std::string &name, const Bytes &bytes) {
  const std::string path = g_root + "/" + harness + "/" + name;
  std::FILE *file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "seed file can be created");
  require(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "seed written");
  // Buffered bytes may be written out only at the close, so a failed close counts as a failed
  // write.
  require(std::fclose(file) == 0, "seed closed");
}

// How a generated value is filled: `full` gives every nullable field a value
// and arrays two elements; otherwise nullable fields stay empty and arrays
// hold one element.
struct Shape {
  bool full;
  // Picks the concrete values. Nested fields and elements get a shifted variant, so that
  // neighbours usually differ.
  unsigned variant;
};

const char *const kTexts[] = {
    "svc:/system/filesystem/local:default",
    "",
    "general",
    "application/x-qor; charset=UTF-8",
    "r\xc3\xa9seau",
    "a=b,c:d\\e",
};

evx_data_t *make_value(evx_type_t *type, Shape shape, int depth);

// The name has 1 + variant % 3 pairs: variant 3 gives only the type, variant 1 adds the service,
// and variant 2 adds the instance "alt" as well. The value "default" needs an odd variant that
// also yields three pairs, such as 5.
evx_data_t *make_name(unsigned variant) {
  const char *keys[] = {"type", "service", "instance"};
  const char *values[] = {"Instance", "system/filesystem/local", variant % 2 ? "default" : "alt"};
  evx_name_t *name =
      evx_name_create("org.zav.qor", 1 + static_cast<int>(variant % 3), keys, values);
  require(name != nullptr, "name created");
  evx_data_t *value = evx_data_new_name(name);
  evx_name_rele(name);
  return value;
}

// Walks the descriptor recursively: scalars come straight from the variant, arrays recurse into
// their element type and structures into each field's type. Of the values built here, generated
// frees only the outermost.
evx_data_t *make_value(evx_type_t *type, Shape shape, int depth) {
  // Depths 0 to 15 pass. A descriptor that contains itself could otherwise recurse without end.
  require(depth < 16, "module types nest shallowly");
  const unsigned v = shape.variant;
  switch (type->t_type) {
    case DT_BOOLEAN:
      return evx_data_new_boolean(v % 2 ? B_TRUE : B_FALSE);
    case DT_INT:
      // The product is computed as unsigned, where overflow is defined. Variant 0 gives -2 and
      // variant 1 gives 4097, so both signs can occur.
      return evx_data_new_integer(static_cast<int>(v * 4099u) - 2);
    case DT_UINT:
      return evx_data_new_uinteger(v * 65537u);
    case DT_ULONG:
      return evx_data_new_ulong(shape.full ? 0xffffffffffffffffull : v);
    case DT_TIME:
      return evx_data_new_time({1700000000 + static_cast<time_t>(v), static_cast<long>(v) * 1000});
    case DT_STRING:
      return evx_data_new_string(kTexts[v % (sizeof kTexts / sizeof kTexts[0])]);
    case DT_OPAQUE: {
      const uint8_t bytes[] = {0x00, 0xff, 0x0a, 'l', 'o', 'g'};
      // In the sparse shape this is a present value of length 0, which is not the same as a field
      // left out.
      return evx_data_new_opaque(bytes, shape.full ? sizeof bytes : 0);
    }
    case DT_NAME:
      return make_name(v);
    case DT_ENUM:
      // The remainder keeps the ordinal inside the enumeration. t_size must not be 0 here: the
      // empty enumeration Nothing is only in the synthetic table, which generated cannot reach.
      return evx_data_enum(type, v % type->t_size);
    case DT_ARRAY: {
      const int count = shape.full ? 2 : 1;
      evx_data_t *array = evx_data_new_array(type, count);
      for (int i = 0; i < count; i++) {
        const Shape element{shape.full, v + static_cast<unsigned>(i) + 1};
        require(evx_array_set(array, i, make_value(type->t_aux.t_array, element, depth + 1)) == 0,
                "array element set");
      }
      return array;
    }
    case DT_STRUCT: {
      evx_data_t *structure = evx_data_new_struct(type);
      for (unsigned i = 0; i < type->t_size; i++) {
        const evx_structfield_t &field = type->t_aux.t_fields[i];
        if (!shape.full && field.sf_nullable == B_TRUE) continue;
        // Shifting by the field index gives neighbouring strings different texts; string fields
        // six places apart get the same one.
        const Shape inner{shape.full, v + i};
        require(evx_struct_set(structure, field.sf_name,
                               make_value(field.sf_type, inner, depth + 1)) == 0,
                "structure field set");
      }
      return structure;
    }
    default:
      // DT_LONG is one such kind. fail never returns, but require is not declared that way, hence
      // the return that follows.
      require(false, "a module type of a kind without encoding");
      return nullptr;
  }
}

Bytes encode(evx_type_t *type, evx_data_t *value) {
  evx_buf_t buf{};
  require(evx_encode(type, value, &buf) == 0, "seed value encodes");
  Bytes bytes(buf.data, buf.data + buf.size);
  evx_buf_release(&buf);
  return bytes;
}

// type_name must be in the main table, because fuzz_type aborts on any other name, the synthetic
// ones included. The value is freed only after its encoding has been copied into the result.
Bytes generated(const char *type_name, Shape shape) {
  evx_type_t *type = fuzz_type(type_name);
  evx_data_t *value = make_value(type, shape, 0);
  Bytes bytes = encode(type, value);
  evx_data_free(value);
  return bytes;
}

// Seeds for fuzz_decode carry one header byte, the type's index; those for fuzz_receive carry
// three: the path, the kind of reply and an argument for that kind.
Bytes with_header(std::initializer_list<uint8_t> header, const Bytes &body) {
  Bytes bytes(header);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Little-endian pieces for the hand-made hostile inputs.
struct Raw {
  Bytes bytes;
  Raw &u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Raw &u32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw &u64(uint64_t v) {
    for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw &text(const char *s, size_t n) {
    // The length counts bytes without a terminator. Passing n explicitly lets a text hold a NUL in
    // the middle.
    u32(static_cast<uint32_t>(n));
    bytes.insert(bytes.end(), s, s + n);
    return *this;
  }
  Raw &text(const char *s) { return text(s, std::strlen(s)); }
  // A string of the runtime's own messages: length with the terminator.
  Raw &cstr(const char *s) {
    // For "type" this gives the length 5, the four letters and a zero byte, where text would give
    // the length 4 and no zero.
    u32(static_cast<uint32_t>(std::strlen(s) + 1));
    bytes.insert(bytes.end(), s, s + std::strlen(s) + 1);
    return *this;
  }
};

uint8_t index_of(const char *type_name) {
  return static_cast<uint8_t>(fuzz_type_index(type_name));
}

// --------------------------------------------------------------- fuzz_decode

void decode_seeds() {
  const qor::fuzz::FuzzType *types = qor::fuzz::fuzz_types();
  for (std::size_t i = 0; i < qor::fuzz::fuzz_type_count(); i++) {
    const char *name = types[i].name;
    const evx_datatype_t kind = types[i].type->t_type;
    const bool composite = kind == DT_STRUCT || kind == DT_ARRAY;
    write_seed("fuzz_decode", std::string(name) + "-full",
               with_header({static_cast<uint8_t>(i)}, generated(name, {true, 1})));
    if (composite)
      write_seed("fuzz_decode", std::string(name) + "-sparse",
                 with_header({static_cast<uint8_t>(i)}, generated(name, {false, 2})));
  }
  write_seed("fuzz_decode", "absent-slot", {index_of("Property"), 0});

  // Hostile: counts and lengths beyond the input, bad presence, boolean,
  // nanoseconds, ordinal and scheme bytes, NUL inside a string, truncation.
  write_seed("fuzz_decode", "hostile-array-count",
             Raw{}.u8(index_of("Property_array")).u8(1).u32(0xffffffff).bytes);
  write_seed("fuzz_decode", "hostile-string-length",
             Raw{}.u8(index_of("string")).u8(1).u32(0x7fffffff).u8('x').bytes);
  write_seed("fuzz_decode", "hostile-presence", Raw{}.u8(index_of("Removal")).u8(2).bytes);
  write_seed("fuzz_decode", "hostile-boolean", Raw{}.u8(index_of("boolean")).u8(1).u8(2).bytes);
  // A time is 64-bit seconds followed by 32-bit nanoseconds; 1000000000 is one past the largest
  // valid fraction.
  write_seed("fuzz_decode", "hostile-nanoseconds",
             Raw{}.u8(index_of("time")).u8(1).u64(1).u32(1000000000u).bytes);
  // The states run from 0 to 7, so 8 is the first ordinal outside them.
  write_seed("fuzz_decode", "hostile-ordinal", Raw{}.u8(index_of("QORState")).u8(1).u32(8).bytes);
  write_seed("fuzz_decode", "hostile-name-scheme",
             Raw{}.u8(index_of("name")).u8(1).u8(7).text("org.zav.qor").u32(0).bytes);
  // The scheme byte is the one the listing seeds also use, which leaves the pair count as the odd
  // part: 0x20000000 pairs are claimed and a single key follows.
  write_seed("fuzz_decode", "hostile-name-pairs",
             Raw{}
                 .u8(index_of("name"))
                 .u8(1)
                 .u8(0xff)
                 .text("org.zav.qor")
                 .u32(0x20000000)
                 .text("type")
                 .bytes);
  // The explicit length 5 takes in the NUL and the x after it; strlen would stop at 3.
  write_seed("fuzz_decode", "hostile-string-nul",
             Raw{}.u8(index_of("string")).u8(1).text("svc\0x", 5).bytes);
  write_seed("fuzz_decode", "hostile-empty-element",
             Raw{}.u8(index_of("string_array")).u8(1).u32(2).u8(1).text("a").u8(0).bytes);

  // The decoder's limits, on the synthetic descriptors: the deepest nesting
  // allowed and one level more, a structure containing itself, many empty
  // structures, an empty enumeration, a field of a kind without encoding.
  auto deep = [](int levels) {
    // Builds the given number of arrays, one inside the other: a count of 1 and a presence byte
    // for each level but the last, then a count of 0 for the innermost. For 32 levels that is 2 +
    // 31 * 5 + 4 = 161 bytes.
    Raw raw;
    raw.u8(static_cast<uint8_t>(qor::fuzz::decode_type_index("Deep_array"))).u8(1);
    for (int level = 0; level + 1 < levels; level++) raw.u32(1).u8(1);
    raw.u32(0);
    return raw.bytes;
  };
  write_seed("fuzz_decode", "Deep_array-at-limit", deep(32));
  // The descriptor chain has 40 arrays, so 33 levels go past the depth limit without reaching the
  // end of the chain.
  write_seed("fuzz_decode", "hostile-Deep_array-past-limit", deep(33));
  const auto synthetic = [](const char *name) {
    return static_cast<uint8_t>(qor::fuzz::decode_type_index(name));
  };
  // The root has two children. The first, "a", has no child list; the second has no label but a
  // list holding one node, "b", whose own list is present and empty.
  write_seed("fuzz_decode", "Tree-nested",
             Raw{}
                 .u8(synthetic("Tree"))
                 .u8(1)
                 .u8(1)
                 .text("root")
                 .u8(1)
                 .u32(2)
                 .u8(1)
                 .u8(1)
                 .text("a")
                 .u8(0)
                 .u8(1)
                 .u8(0)
                 .u8(1)
                 .u32(1)
                 .u8(1)
                 .u8(1)
                 .text("b")
                 .u8(1)
                 .u32(0)
                 .bytes);
  // An element without fields takes up nothing but its presence byte, so 100 elements need just
  // 100 bytes after the count.
  Raw empties;
  empties.u8(synthetic("Empty_array")).u8(1).u32(100);
  for (int i = 0; i < 100; i++) empties.u8(1);
  write_seed("fuzz_decode", "Empty_array-hundred", empties.bytes);
  write_seed("fuzz_decode", "hostile-Nothing-ordinal",
             Raw{}.u8(synthetic("Nothing")).u8(1).u32(0).bytes);
  // The only field is marked absent, so the kind without encoding is met with no value bytes
  // behind it.
  write_seed("fuzz_decode", "hostile-Odd-field", Raw{}.u8(synthetic("Odd")).u8(1).u8(0).bytes);

  Bytes cut = with_header({index_of("PropTemplate")}, generated("PropTemplate", {true, 3}));
  cut.resize(cut.size() / 2);
  write_seed("fuzz_decode", "hostile-truncated", cut);
}

// -------------------------------------------------------------- fuzz_receive

// Paths of fuzz_receive by position in its table, for the seeds: attribute
// readers 0-16, Entity methods 17-33, Instance methods 34-43, events 44-46,
// lookups 47-50, listings 51-54.
struct ReceiveSeed {
  uint8_t path;
  const char *type;  // expected result or payload type
};
// Each type must be in the main table, or generated aborts. The path number in the file name keeps
// rows of the same type apart, such as paths 0 and 30.
const ReceiveSeed kResults[] = {
    {0, "string"},
    {3, "Dependency_array"},
    {4, "Manpage_array"},
    {5, "Doclink_array"},
    {6, "PropertyGroup_array"},
    {7, "Decoration_array"},
    {8, "string_array"},
    {11, "boolean"},
    {12, "QORState"},
    {13, "ExtendedState"},
    {15, "StructService_array"},
    {16, "StructInstance_array"},
    {23, "Property_array"},
    {25, "Property"},
    {30, "string"},
    {32, "PGTemplate_array"},
    {33, "PropTemplate_array"},
    {43, "LogInfo"},
    {44, "StateChange"},
    {45, "Addition"},
    {46, "Removal"},
};

// Values of the second header byte. The third byte is a type index for kErrorAnyType and kAnyType,
// a status number for kStatus, and 0 for the others.
constexpr uint8_t kExpected = 0, kError = 1, kErrorAnyType = 2, kAnyType = 3, kStatus = 4,
                  kWire = 5, kWireError = 6;
constexpr uint8_t kFirstLookup = 47, kFirstListing = 51;

void receive_seeds() {
  for (const ReceiveSeed &seed : kResults) {
    const std::string stem = "path" + std::to_string(seed.path) + "-" + seed.type;
    write_seed("fuzz_receive", stem + "-full",
               with_header({seed.path, kExpected, 0}, generated(seed.type, {true, 1})));
    // The same reply through the runtime, which decodes it itself.
    write_seed("fuzz_receive", "wire-" + stem,
               with_header({seed.path, kWire, 0}, generated(seed.type, {true, 1})));
    const evx_datatype_t kind = fuzz_type(seed.type)->t_type;
    if (kind == DT_STRUCT || kind == DT_ARRAY)
      write_seed("fuzz_receive", stem + "-sparse",
                 with_header({seed.path, kExpected, 0}, generated(seed.type, {false, 2})));
  }
  // Error records: full, without the nullable strings, and on an attribute
  // without read-error type.
  write_seed("fuzz_receive", "error-full",
             with_header({17, kError, 0}, generated("QorError", {true, 3})));
  write_seed("fuzz_receive", "error-sparse",
             with_header({22, kError, 0}, generated("QorError", {false, 4})));
  write_seed("fuzz_receive", "error-no-error-out",
             with_header({0, kError, 0}, generated("QorError", {true, 5})));
  // The third byte names the type the body is really encoded as, so the body is well formed but
  // holds a Property where an error record belongs.
  write_seed(
      "fuzz_receive", "error-of-another-type",
      with_header({13, kErrorAnyType, index_of("Property")}, generated("Property", {true, 1})));
  write_seed("fuzz_receive", "result-of-another-type",
             with_header({23, kAnyType, index_of("PropChange_array")},
                         generated("PropChange_array", {true, 1})));
  write_seed("fuzz_receive", "status-notfound", {9, kStatus, 1});
  write_seed("fuzz_receive", "status-subscribe-exists", {44, kStatus, 4});

  // Hostile: values of the expected type whose required fields are empty.
  write_seed("fuzz_receive", "hostile-error-without-code",
             Raw{}.u8(17).u8(kError).u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).bytes);
  // In field order: source absent, state and next state both 5, auxiliary state absent, a time of
  // one second, reason absent.
  write_seed("fuzz_receive", "hostile-statechange-without-source",
             Raw{}
                 .u8(44)
                 .u8(kExpected)
                 .u8(0)
                 .u8(1)
                 .u8(0)
                 .u8(1)
                 .u32(5)
                 .u8(1)
                 .u32(5)
                 .u8(0)
                 .u8(1)
                 .u64(1)
                 .u32(0)
                 .u8(0)
                 .bytes);
  // One element is present: its name is absent, its type is ordinal 1, and its list of values is
  // present but empty.
  write_seed(
      "fuzz_receive", "hostile-property-array-without-name",
      Raw{}.u8(23).u8(kExpected).u8(0).u8(1).u32(1).u8(1).u8(0).u8(1).u32(1).u8(1).u32(0).bytes);
  write_seed("fuzz_receive", "hostile-absent-result", {25, kExpected, 0, 0});

  write_seed("fuzz_receive", "wire-error-full",
             with_header({17, kWireError, 0}, generated("QorError", {true, 3})));
  // Lookups: an object of the interface, at its version; listings: one name.
  for (uint8_t i = 0; i < 4; i++) {
    write_seed("fuzz_receive", "lookup" + std::to_string(i), {uint8_t(kFirstLookup + i), 0, 0});
    // Here the pair count comes before the domain and string lengths include the terminator,
    // unlike the name encoding in the fuzz_decode seeds.
    write_seed("fuzz_receive", "listing" + std::to_string(i),
               Raw{}
                   .u8(uint8_t(kFirstListing + i))
                   .u8(0)
                   .u8(0)
                   .u32(1)
                   .u8(0xff)
                   .u32(1)
                   .cstr("org.zav.qor")
                   .cstr("type")
                   .cstr("Service")
                   .bytes);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  // Referencing the library keeps it loaded, so its interfaces are registered.
  require(_zav_get_qor_major_version() == 1, "the module library is loaded");
  g_root = argv[1];
  decode_seeds();
  receive_seeds();
  return 0;
}
