/*
 * Turns TOML text into access rules, decides from them which rights an identity holds, and keeps
 * the set of rules in force. Policy::parse() checks the document through a Reader for each table
 * and stores each [[grant]] or [[deny]] as a Rule; rights() then weighs those rules for one
 * identity and one service. PolicyStore starts with the built-in policy and swaps in a parsed one
 * only once it is complete, under a lock. Unusable content surfaces as PolicyError, which reload()
 * turns into text.
 */
#include "policy.hpp"

#include <fnmatch.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "trusted_files.hpp"

namespace qoraccess {
namespace {

std::string format_error(const std::string &file, std::int64_t line, const std::string &reason) {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + reason : file + ": " + reason;
}

// Reads one table of the policy; every error names the line it is about.
class Reader {
 public:
  // Keeps references only, so the table and the source name must outlive the reader. Here each
  // reader is a local used while the parsed document is still alive.
  Reader(const toml::table &table, const std::string &source) : table_(table), source_(source) {}

  // Never returns, which is what lets callers use a pointer or optional right after a failed test
  // has led here.
  [[noreturn]] void fail(const toml::node &at, const std::string &reason) const {
    throw PolicyError(source_, static_cast<std::int64_t>(at.source().begin.line), reason);
  }

  // Rejects unknown keys instead of skipping them, because a skipped key could widen a rule. With
  // "service" written for "services", the pattern list would stay empty and the rule would cover
  // every service.
  void only(std::initializer_list<std::string_view> known) const {
    for (const auto &[key, value] : table_) {
      bool listed = false;
      for (auto name : known) listed = listed || key.str() == name;
      if (!listed) fail(value, "unknown key \"" + std::string(key.str()) + "\"");
    }
  }

  // Null when the key is absent; each caller decides whether that means a default or an error.
  const toml::node *find(std::string_view key) const { return table_.get(key); }

  const toml::array &array(std::string_view key, const toml::node &node) const {
    const auto *array = node.as_array();
    if (!array) fail(node, "\"" + std::string(key) + "\" must be an array");
    return *array;
  }

  const std::string &source() const { return source_; }

 private:
  const toml::table &table_;
  const std::string &source_;
};

// An absent key gives an empty list. The type of each element decides how it is matched later:
// "1001" in quotes is a name, a bare 1001 is an id. Ids run from 0 to 4294967294; the next value
// is excluded because as a uid_t or gid_t it is -1, the mark for "no id".
std::vector<Policy::Principal> read_principals(const Reader &reader, std::string_view key,
                                               std::string_view kind) {
  std::vector<Policy::Principal> out;
  const auto *node = reader.find(key);
  if (!node) return out;
  for (const auto &element : reader.array(key, *node)) {
    if (auto name = element.value<std::string>()) {
      if (name->empty()) reader.fail(element, "an empty " + std::string(kind) + " name");
      out.emplace_back(*name);
    } else if (auto number = element.value<std::int64_t>();
               number && element.is_integer() && *number >= 0 &&
               *number < std::numeric_limits<std::uint32_t>::max()) {
      out.emplace_back(*number);
    } else {
      reader.fail(element, "\"" + std::string(key) + "\" lists " + std::string(kind) +
                               " names (strings) or ids (non-negative integers)");
    }
  }
  return out;
}

// An empty result means every service, so only a missing key may produce it. A written but empty
// array is refused, since it would otherwise turn a rule that lists no service into one that
// covers them all.
std::vector<std::string> read_services(const Reader &reader) {
  std::vector<std::string> out;
  const auto *node = reader.find("services");
  if (!node) return out;
  const auto &array = reader.array("services", *node);
  if (array.empty())
    reader.fail(*node, "\"services\" is empty; leave it out to mean every service");
  for (const auto &element : array) {
    auto pattern = element.value<std::string>();
    if (!pattern || !element.is_string())
      reader.fail(element, "\"services\" lists patterns of service names (strings)");
    if (pattern->empty()) reader.fail(element, "an empty service pattern");
    if (pattern->find(':') != std::string::npos)
      reader.fail(element, "\"" + *pattern +
                               "\" is not a service pattern: patterns match service names, "
                               "like \"network/*\"");
    out.push_back(*pattern);
  }
  return out;
}

// `at` is the rule's own table, so a missing key can be reported at the line where the rule
// starts. A right listed twice does no harm, as the result is a set.
Rights read_rights(const Reader &reader, const toml::node &at) {
  const auto *node = reader.find("rights");
  if (!node) reader.fail(at, "the rule has no \"rights\"");
  const auto &array = reader.array("rights", *node);
  if (array.empty()) reader.fail(*node, "\"rights\" is empty");
  Rights rights;
  for (const auto &element : array) {
    auto name = element.value<std::string>();
    auto right = name && element.is_string() ? right_from_name(*name) : std::nullopt;
    if (!right)
      reader.fail(element, "unknown right" + (name ? " \"" + *name + "\"" : std::string()) +
                               "; the rights are read, operate, modify and run");
    rights.add(*right);
  }
  return rights;
}

// Reads one [[grant]] or [[deny]] table; `deny` comes from the caller because the table itself
// does not say which it is.
Policy::Rule read_rule(const toml::table &table, const std::string &source, bool deny) {
  Reader reader(table, source);
  reader.only({"users", "groups", "everyone", "services", "rights"});
  Policy::Rule rule;
  rule.deny = deny;
  rule.line = static_cast<std::int64_t>(table.source().begin.line);
  rule.users = read_principals(reader, "users", "user");
  rule.groups = read_principals(reader, "groups", "group");
  if (const auto *everyone = reader.find("everyone")) {
    auto value = everyone->value<bool>();
    if (!value || !everyone->is_boolean())
      reader.fail(*everyone, "\"everyone\" must be true or false");
    rule.everyone = *value;
  }
  // Tests the values read, not the presence of keys, so "users = []" or "everyone = false" on its
  // own is refused as well. Such a rule could never match anybody.
  if (rule.users.empty() && rule.groups.empty() && !rule.everyone)
    reader.fail(table, "the rule names nobody: give \"users\", \"groups\" or \"everyone = true\"");
  rule.services = read_services(reader);
  rule.rights = read_rights(reader, table);
  return rule;
}

// An account without a name can be matched only by number, hence the test for an empty name.
bool names(const std::vector<Policy::Principal> &principals, const std::string &name,
           std::int64_t id) {
  for (const auto &principal : principals) {
    if (const auto *text = std::get_if<std::string>(&principal)) {
      if (!name.empty() && *text == name) return true;
    } else if (std::get<std::int64_t>(principal) == id) {
      return true;
    }
  }
  return false;
}

// One matching group is enough, primary or supplementary. The cast loses nothing, because
// read_principals() admits only ids that fit a gid_t.
bool names_group(const std::vector<Policy::Principal> &principals, const Identity &who) {
  for (const auto &principal : principals) {
    if (const auto *text = std::get_if<std::string>(&principal)) {
      if (who.in_group(*text)) return true;
    } else if (who.in_group(static_cast<gid_t>(std::get<std::int64_t>(principal)))) {
      return true;
    }
  }
  return false;
}

// How specifically a rule names an account: the most specific kind decides.
enum class Level { User, Group, Everyone };
// The order is the precedence: rights() walks this array from the front and stops at the first
// level that decides. Reordering it changes who gets access.
constexpr Level kLevels[] = {Level::User, Level::Group, Level::Everyone};

bool names_at(const Policy::Rule &rule, const Identity &who, Level level) {
  switch (level) {
    case Level::User:
      return names(rule.users, who.user, static_cast<std::int64_t>(who.uid));
    case Level::Group:
      return names_group(rule.groups, who);
    case Level::Everyone:
      return rule.everyone;
  }
  return false;
}

// A rule without patterns covers everything, including the manager, which is passed as an empty
// service name. A rule with patterns never covers the manager: without the second test the pattern
// "*" would match the empty name and reach it.
bool applies(const Policy::Rule &rule, std::string_view service) {
  if (rule.services.empty()) return true;
  if (service.empty()) return false;
  for (const auto &pattern : rule.services)
    if (service_matches(pattern, service)) return true;
  return false;
}

}  // namespace

PolicyError::PolicyError(const std::string &file_name, std::int64_t line_number,
                         const std::string &why)
    : std::runtime_error(format_error(file_name, line_number, why)),
      file(file_name),
      line(line_number),
      reason(why) {}

// The views need not end in a null byte, so both are copied for the C function. An error from
// fnmatch counts as no match, just like a real mismatch.
bool service_matches(std::string_view pattern, std::string_view service) {
  return fnmatch(std::string(pattern).c_str(), std::string(service).c_str(), 0) == 0;
}

// Any fault ends the whole parse, so a policy is never returned with some rules dropped. Text
// without rules is valid and behaves like the built-in policy.
Policy Policy::parse(std::string_view text, const std::string &source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error &error) {
    // Converts the parser's exception so that callers handle a single type for syntax and content
    // errors.
    throw PolicyError(source, static_cast<std::int64_t>(error.source().begin.line),
                      std::string(error.description()));
  }
  Reader reader(root, source);
  reader.only({"audit_limit", "grant", "deny"});
  Policy policy;
  if (const auto *limit = reader.find("audit_limit")) {
    auto value = limit->value<std::int64_t>();
    // The type is tested as well as the value because value() may convert a float without a
    // fraction; 100.0 is refused here.
    if (!limit->is_integer() || !value || *value < 1)
      reader.fail(*limit, "\"audit_limit\" must be a positive number of entries");
    policy.audit_limit_ = *value;
  }
  // Grants and denies keep their order in the file; only the kind of rule
  // and the kind of principal decide, so the order carries no meaning.
  for (const char *kind : {"grant", "deny"}) {
    const auto *node = reader.find(kind);
    if (!node) continue;
    // A single [grant] table or a plain value is refused. The test also guarantees that each
    // element is a table, which the dereference in the loop below relies on.
    const auto *array = node->as_array();
    if (!array || !array->is_array_of_tables())
      reader.fail(*node,
                  std::string("\"") + kind + "\" must be written as [[" + kind + "]] tables");
    for (const auto &element : *array)
      policy.rules_.push_back(read_rule(*element.as_table(), source, kind[0] == 'd'));
  }
  return policy;
}

// PolicyStore does not come through here: it obtains the text from read_trusted_file() and calls
// parse() itself.
Policy Policy::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PolicyError(path, 0, std::string("cannot be read: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw PolicyError(path, 0, "cannot be read");
  return parse(text.str(), path);
}

// With no owner set, only uid 0 passes.
bool Policy::holds_every_right(const Identity &who) const {
  return who.uid == 0 || (owner_ && who.uid == *owner_);
}

bool Policy::may_hold_somewhere(const Identity &who, Right right) const {
  if (holds_every_right(who) || right == Right::Read) return true;
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule &rule) {
    return !rule.deny && rule.rights.has(right) &&
           std::any_of(std::begin(kLevels), std::end(kLevels),
                       [&](Level level) { return names_at(rule, who, level); });
  });
}

// Decides each right separately. Take operate granted to everyone and denied to user alice: for
// alice the user level finds the deny and stops, so the grant is never considered; for bob the
// user and group levels find nothing and the everyone level grants it.
Rights Policy::rights(const Identity &who, std::string_view service) const {
  if (holds_every_right(who)) return Rights::all();
  Rights result;
  for (auto right : kAllRights) {
    bool decided = false;
    for (auto level : kLevels) {
      bool granted = false, denied = false;
      // Runs through all rules without stopping early, since a later deny must still cancel a
      // grant already seen at this level.
      for (const auto &rule : rules_) {
        if (!rule.rights.has(right) || !names_at(rule, who, level) || !applies(rule, service))
          continue;
        (rule.deny ? denied : granted) = true;
      }
      if (granted || denied) {
        if (!denied) result.add(right);
        decided = true;
        break;
      }
    }
    // Reached undecided only when no level had an applicable rule; a denied read counts as decided
    // and is not restored here.
    if (!decided && right == Right::Read) result.add(right);
  }
  return result;
}

// read(true) never opens the file, so current() has a policy to return even before load(). It uses
// path_ and owner_, which must therefore stay declared ahead of current_ in the class.
PolicyStore::PolicyStore(std::string path, uid_t owner)
    : path_(std::move(path)), owner_(owner), current_(read(true)) {}

std::shared_ptr<const Policy> PolicyStore::read(bool built_in) const {
  if (built_in || path_.empty()) {
    auto policy = std::make_shared<Policy>();
    // The value -1 means no owner and must not be stored: an Identity with its default uid of -1
    // would then equal the owner and hold every right.
    if (owner_ != static_cast<uid_t>(-1)) policy->set_owner(owner_);
    return policy;
  }
  // Whoever can change the file, or a link or directory on its way, would
  // hold every right: it must be root's or the daemon's and no one else's.
  std::string text;
  try {
    text = qorfiles::read_trusted_file(path_, owner_);
  } catch (const qorfiles::Untrusted &why) {
    throw PolicyError(path_, 0, std::string("not trusted: ") + why.what());
  }
  // The owner is set while the policy is still private to this call; once handed out it is shared
  // as const.
  auto policy = std::make_shared<Policy>(Policy::parse(text, path_));
  if (owner_ != static_cast<uid_t>(-1)) policy->set_owner(owner_);
  return policy;
}

// Reading and parsing happen before the lock is taken, so requests calling current() do not wait
// for the file. If read() throws, current_ has not been touched.
void PolicyStore::load() {
  auto policy = read(false);
  std::lock_guard guard(lock_);
  current_ = std::move(policy);
}

// Catches every std::exception, not just PolicyError, so a failed file read is also reported as
// text to the caller.
std::optional<std::string> PolicyStore::reload() {
  try {
    load();
    return std::nullopt;
  } catch (const std::exception &error) {
    return std::string(error.what());
  }
}

// Returns a counted copy, so a policy replaced by a reload lives on until its last holder lets go.
// A request should take it once and keep it; calling again midway could mix two policies.
std::shared_ptr<const Policy> PolicyStore::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

}  // namespace qoraccess
