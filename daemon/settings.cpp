// The daemon's settings file: a TOML [limits] table, every key optional.
#include <toml++/toml.h>

#include "daemon.hpp"

namespace qord {

// The limits start as Limits sets them, and each key found in the table overwrites one of them, so
// an empty path or an absent [limits] table leaves them all alone.
Limits load_limits(const std::string &path) {
  Limits limits;
  if (path.empty()) return limits;
  toml::table settings;
  try {
    settings = toml::parse_file(path);
  } catch (const toml::parse_error &error) {
    throw StartError(path + ": " + std::string(error.description()));
  }
  const auto *table = settings["limits"].as_table();
  if (table == nullptr) return limits;
  // The pointers lead into the local `limits`, so a store through one changes the value returned
  // below.
  const std::pair<const char *, std::size_t *> keys[] = {
      {"connections_per_uid", &limits.connections_per_uid},
      {"connections_total", &limits.connections_total},
      {"requests_per_uid", &limits.requests_per_uid},
      {"subscriptions_per_uid", &limits.subscriptions_per_uid},
      {"queued_bytes_per_uid", &limits.queued_bytes_per_uid},
      {"queued_bytes_per_connection", &limits.queued_bytes_per_connection},
      {"queued_bytes_total", &limits.queued_bytes_total},
      {"request_bytes_per_uid", &limits.request_bytes_per_uid},
      {"request_bytes_total", &limits.request_bytes_total},
      {"manifest_bytes", &limits.manifest_bytes},
      {"request_seconds", &limits.request_seconds},
  };
  for (const auto &[key, value] : *table) {
    std::size_t *target = nullptr;
    for (const auto &[name, slot] : keys)
      if (key.str() == name) target = slot;
    // A misspelt key stops the start instead of leaving its limit silently unchanged.
    if (target == nullptr)
      throw StartError(path + ": unknown setting limits." + std::string(key.str()));
    const auto number = value.value<long long>();
    // Text or a fraction such as 2.5 gives no number. Refusing everything below 1 also keeps the
    // cast sound: -1 would turn into the largest size_t, in effect no limit.
    if (!number || *number < 1)
      throw StartError(path + ": limits." + std::string(key.str()) + " must be a positive integer");
    *target = static_cast<std::size_t>(*number);
  }
  return limits;
}

}  // namespace qord
