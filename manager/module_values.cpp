/*
 * Translates between the manager's own records and the runtime's typed data values. Descriptors
 * come from a table filled on first use; Struct and array_value build structures and arrays on top
 * of it, and the functions for properties, groups, decorations and errors combine those. Property
 * lists can also be kept in encoded form: property_elements produces the bytes and
 * answer_properties sends them without building values again. In the other direction, Args,
 * enum_member and field_string check what a caller sent and throw ServiceError when it does not
 * fit, whereas a value the manager itself builds wrongly ends in logic_error.
 */
#include "module_values.hpp"

#include <sys/uio.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qormgr {

namespace {

// Every type the manager builds values of.
constexpr const char *kUsedTypes[] = {"Addition",
                                      "Decoration",
                                      "Decoration_array",
                                      "DepGrouping",
                                      "DepRestart",
                                      "Dependency",
                                      "Dependency_array",
                                      "Doclink",
                                      "Doclink_array",
                                      "ErrorCode",
                                      "ErrorTarget",
                                      "ExtendedState",
                                      "LogInfo",
                                      "Manpage",
                                      "Manpage_array",
                                      "PGTemplate",
                                      "PGTemplate_array",
                                      "PropTemplate",
                                      "PropTemplate_array",
                                      "Property",
                                      "PropertyGroup",
                                      "PropertyGroup_array",
                                      "PropertyType",
                                      "PropertyVisibility",
                                      "Property_array",
                                      "QORState",
                                      "QorError",
                                      "Removal",
                                      "StateChange",
                                      "StructInstance",
                                      "StructInstance_array",
                                      "StructService",
                                      "StructService_array"};

// Filled once, read without a lock afterwards: registered types stay for
// the life of the process.
struct TypeTable {
  // The keys are views of the literals in kUsedTypes, which live as long as the process; a name
  // from a temporary string must not be put in here.
  std::unordered_map<std::string_view, evx_type_t *> by_name;
  bool complete = false;
};

// The first call fixes the table for good, under the language's guard for static initialisation.
// It has to come after the module is loaded: a type missing at that moment stays missing here and
// complete stays false.
const TypeTable &type_table() {
  static const TypeTable table = [] {
    TypeTable built;
    built.complete = true;
    for (const char *name : kUsedTypes) {
      if (auto *type = zc_type_find(kDomain, name))
        built.by_name.emplace(name, type);
      else
        built.complete = false;
    }
    return built;
  }();
  return table;
}

}  // namespace

bool resolve_module_types() {
  return type_table().complete;
}

// A name outside the table is looked up again on each call and not stored, since other threads
// read the table without a lock.
evx_type_t *module_type(const char *name) {
  const auto &table = type_table();
  auto found = table.by_name.find(name);
  if (found != table.by_name.end()) return found->second;
  auto *type = zc_type_find(kDomain, name);
  if (!type) throw ManagerError(std::string("the module type ") + name + " is not registered");
  return type;
}

// The text is passed as a C string, without its length, so it ends at the first NUL.
Data string_value(const std::string &text) {
  return need(evx_data_new_string(text.c_str()));
}

Data time_value(Timestamp time) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(time.sec);
  value.tv_nsec = static_cast<long>(time.nsec);
  return need(evx_data_new_time(value));
}

Name entity_name(const EntityKey &key) {
  const char *keys[3] = {"type", "service", "instance"};
  const char *values[3] = {key.is_instance() ? "Instance" : "Service", key.service.c_str(),
                           key.instance.c_str()};
  // A service's name has two pairs, type and service; the count of 2 leaves out the empty instance
  // at the end of the arrays.
  auto *name = evx_name_create(kDomain, key.is_instance() ? 3 : 2, keys, values);
  if (!name) throw std::bad_alloc();
  return Name(name);
}

Data name_value(const EntityKey &key) {
  return need(evx_data_new_name(entity_name(key).get()));
}

// The position of the member in the type's table is its ordinal. The match is exact, and an
// unknown name throws.
Data enum_value(const char *enum_type, std::string_view member) {
  auto *type = module_type(enum_type);
  for (unsigned k = 0; k < type->t_size; ++k)
    if (member == type->t_aux.t_enum[k].ev_name) return Data(evx_data_enum(type, k));
  throw std::logic_error("no member " + std::string(member) + " in " + enum_type);
}

// The reverse of enum_value, for values that come from outside. No value counts as ordinal -1, and
// the ordinal is checked before it indexes the table: with three members 0 to 2 pass and 3 is
// refused.
std::string enum_member(const evx_data_t *value) {
  int ordinal = value ? evx_data_enum_ordinal(value) : -1;
  if (ordinal < 0 || static_cast<unsigned>(ordinal) >= value->d_type->t_size)
    throw ServiceError("INVALID", "NONE", "bad enumeration value");
  return value->d_type->t_aux.t_enum[ordinal].ev_name;
}

Struct::Struct(const char *type) : value_(need(evx_data_new_struct(module_type(type)))) {}

// Returns the structure itself so that calls chain. Ownership of the value leaves with release(),
// so it cannot be used here afterwards.
Struct &Struct::set(const char *field, Data value) {
  if (!value) throw std::logic_error(std::string("no value for field ") + field);
  if (evx_struct_set(value_.get(), field, value.release()) != 0)
    throw std::logic_error(std::string("field ") + field + " refused");
  return *this;
}

Data new_array(const char *array_type, std::size_t count) {
  return need(evx_data_new_array(module_type(array_type), static_cast<int>(count)));
}

// Takes over the element as Struct::set does its value; array_type serves only the error message.
void set_element(evx_data_t *array, std::size_t index, Data element, const char *array_type) {
  if (evx_array_set(array, static_cast<int>(index), element.release()) != 0)
    throw std::logic_error(std::string("element of ") + array_type + " refused");
}

Data decorations_value(const std::vector<DecorationView> &decorations) {
  return array_value("Decoration_array", decorations, [](const DecorationView &decoration) {
    Struct value("Decoration");
    value.set("layer", decoration.layer).set("modtime", time_value(decoration.modtime));
    // Bundle, type and values are set only where the view has them; otherwise the field stays
    // without value, which a reader can tell from an empty text or list.
    if (decoration.bundle) value.set("bundle", *decoration.bundle);
    if (decoration.type) value.set("type", *decoration.type);
    if (decoration.values) value.set("values", strings_value(*decoration.values));
    return value.release();
  });
}

Data property_value(const PropView &prop) {
  // The wire name joins group and property: group "a" and property "b" give "a/b". The type must
  // be the name of a PropertyType member, or enum_value throws.
  return Struct("Property")
      .set("name", prop.pg + "/" + prop.name)
      .set("type", enum_value("PropertyType", prop.type))
      .set("values", strings_value(prop.values))
      .release();
}

// Takes a selection of properties without copying them; no pointer in it may be null.
Data properties_value(const std::vector<const PropView *> &props) {
  return array_value("Property_array", props,
                     [](const PropView *prop) { return property_value(*prop); });
}

Data properties_value(const std::vector<PropView> &props) {
  return array_value("Property_array", props, property_value);
}

namespace {

// An encoding buffer released on every path.
struct Buffer {
  // Starts empty and grows as the encoder writes. Copying is ruled out because two owners would
  // release the same memory.
  evx_buf_t buf{nullptr, 0, 0};
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { evx_buf_release(&buf); }
};

}  // namespace

// Successive calls append to the one buffer. The result has no array start and no count, so it is
// of use only together with the number of properties, which answer_properties needs.
std::string property_elements(const std::vector<PropView> &props) {
  auto *type = module_type("Property");
  Buffer out;
  for (const auto &prop : props) {
    // A slot of an element; the array's elements are such slots in a row.
    if (evx_encode(type, property_value(prop).get(), &out.buf) != 0) throw std::bad_alloc();
  }
  return {reinterpret_cast<const char *>(out.buf.data), out.buf.size};
}

// Puts one array start before the stored pieces. Groups of 2 and 3 properties give a start that
// announces 5 elements, followed by two runs of bytes; each group's count must therefore match
// what its bytes hold.
bool answer_properties(const std::vector<EntityRecord::EncodedGroup> &groups) {
  auto *type = module_type("Property_array");
  std::size_t count = 0;
  for (const auto &group : groups) count += group.count;
  Buffer start;
  if (evx_encode_array_start(type, count, &start.buf) != 0) return false;
  std::vector<iovec> pieces;
  pieces.reserve(groups.size() + 1);
  // The pieces point into start and into the groups instead of copying them, so both must stay
  // unchanged until the answer call returns.
  pieces.push_back({start.buf.data, start.buf.size});
  // The cast is needed because iovec has no const form.
  for (const auto &group : groups)
    pieces.push_back({const_cast<char *>(group.bytes.data()), group.bytes.size()});
  return zs_answer_encoded(type, pieces.data(), static_cast<int>(pieces.size())) == 0;
}

Data pgs_value(const std::vector<PgView> &pgs) {
  return array_value("PropertyGroup_array", pgs, [](const PgView &pg) {
    return Struct("PropertyGroup")
        .set("name", pg.name)
        .set("type", pg.type)
        .set("flags", need(evx_data_new_uinteger(pg.flags)))
        .release();
  });
}

// Code and target must be member names of ErrorCode and ErrorTarget; anything else throws instead
// of giving a record. An empty message or aux is left without value.
Data error_value(const std::string &code, const std::string &target, const std::string &message,
                 const std::string &aux) {
  return Struct("QorError")
      .set("error", enum_value("ErrorCode", code))
      .set("target", enum_value("ErrorTarget", target))
      .set_nullable("aux", aux)
      .set_nullable("message", message)
      .release();
}

// Hands back the same pointer, with no change of ownership. The argument readers below rely on it
// to treat an absent value and one of the wrong kind alike.
evx_data_t *value_of_kind(evx_data_t *value, evx_datatype_t kind) {
  return value != nullptr && value->d_type->t_type == kind ? value : nullptr;
}

// The text is copied, so it outlives the call's arguments.
std::optional<std::string> Args::optional_string(int index) const {
  auto *value = value_of_kind(at(index), DT_STRING);
  if (!value) return std::nullopt;
  return std::string(value->d_data.string);
}

std::string Args::string(int index) const {
  auto text = optional_string(index);
  if (!text) throw ServiceError("INVALID", "NONE", "missing argument");
  return *text;
}

bool Args::boolean(int index) const {
  auto *value = value_of_kind(at(index), DT_BOOLEAN);
  if (!value) throw ServiceError("INVALID", "NONE", "missing argument");
  return value->d_data.boolean == B_TRUE;
}

// The kind also selects the union member that is read, so it must be DT_UINT or a kind stored in
// d_data.integer. Nothing is converted: a value of another kind is refused.
long long Args::integer(int index, evx_datatype_t kind) const {
  auto *value = value_of_kind(at(index), kind);
  if (!value) throw ServiceError("INVALID", "NONE", "missing argument");
  return kind == DT_UINT ? static_cast<long long>(value->d_data.uinteger) : value->d_data.integer;
}

// One element that is not a string refuses the whole list; an empty array gives an empty list.
std::vector<std::string> Args::strings_of(const evx_data_t *array) {
  std::vector<std::string> out;
  int count = evx_array_count(array);
  for (int k = 0; k < count; ++k) {
    auto *element = value_of_kind(evx_array_get(array, k), DT_STRING);
    if (!element) throw ServiceError("INVALID", "VALUE", "array element is not a string");
    out.emplace_back(element->d_data.string);
  }
  return out;
}

// An omitted argument gives no value, an empty array an empty list; callers can tell the two
// apart.
std::optional<std::vector<std::string>> Args::optional_strings(int index) const {
  auto *value = value_of_kind(at(index), DT_ARRAY);
  if (!value) return std::nullopt;
  return strings_of(value);
}

// A field that is absent, empty of value or not a string is refused with the target PROPERTY, so
// the caller learns that the structure was at fault.
std::string field_string(evx_data_t *structure, const char *field) {
  auto *value = value_of_kind(evx_struct_get(structure, field), DT_STRING);
  if (!value) throw ServiceError("INVALID", "PROPERTY", std::string("missing field ") + field);
  return value->d_data.string;
}

}  // namespace qormgr
