/*
 * Turns one scrape into the text of a metrics page, one family after another, each opened by
 * family() and followed at once by its series, since the format wants a family's lines kept
 * together. The scrape is only read; the refusal counts come from qoraccess instead. Instances and
 * uids could grow without bound, so both are capped, and what is left out still shows as a count
 * or a sum.
 */
#include "metrics.hpp"

#include <algorithm>

#include "members.hpp"

namespace qord {

using exposition::family;
using exposition::label;
using exposition::number;

std::string render_metrics(const MetricsScrape &scrape) {
  std::string out;
  family(out, "qord_uptime_seconds", "gauge", "Seconds since qord started.");
  out += "qord_uptime_seconds " + number(scrape.uptime_seconds) + "\n";
  family(out, "process_start_time_seconds", "gauge", "When qord started, in Unix time.");
  out += "process_start_time_seconds " + number(scrape.start_time) + "\n";

  // Counts every instance, also those past the per-instance cap, so these totals stay complete
  // when the lists below are cut.
  std::array<std::size_t, kStateCount> by_state{};
  for (const auto &row : scrape.instances)
    for (int s = 0; s < kStateCount; ++s)
      if (row.state == state_label(s)) by_state[static_cast<std::size_t>(s)]++;
  family(out, "qord_instances", "gauge", "Instances by state.");
  // State 0 gets no series, here or in qord_state_changes_total. The others are written even at
  // zero, so a series does not vanish when its last instance leaves the state.
  for (int s = 1; s < kStateCount; ++s)
    out += std::string("qord_instances{state=\"") + state_label(s) + "\"} " +
           std::to_string(by_state[static_cast<std::size_t>(s)]) + "\n";

  // With 5200 instances, 5000 are listed and 200 reported as unlisted; with fewer than the cap the
  // difference is 0 and cannot wrap.
  const std::size_t listed = std::min(scrape.instances.size(), kMaxInstanceSeries);
  family(out, "qord_instance_state", "gauge",
         "Each instance's state: one series per instance, labelled with the state it is in.");
  // The value is always 1 and the state is in the label, so a state change ends one series and
  // starts another.
  for (std::size_t k = 0; k < listed; ++k)
    out += "qord_instance_state{fmri=\"" + label(scrape.instances[k].fmri) + "\",state=\"" +
           scrape.instances[k].state + "\"} 1\n";
  family(out, "qord_instance_state_since_seconds", "gauge",
         "When each instance entered its state, in Unix time.");
  for (std::size_t k = 0; k < listed; ++k) {
    const auto &since = scrape.instances[k].since;
    out += "qord_instance_state_since_seconds{fmri=\"" + label(scrape.instances[k].fmri) + "\"} " +
           number(static_cast<double>(since.tv_sec) + since.tv_nsec / 1e9) + "\n";
  }
  family(out, "qord_instances_unlisted", "gauge",
         "Instances left out of the per-instance series (their number is bounded).");
  out += "qord_instances_unlisted " + std::to_string(scrape.instances.size() - listed) + "\n";

  family(out, "qord_state_changes_total", "counter",
         "State changes since qord started, by the state entered.");
  for (int s = 1; s < kStateCount; ++s)
    out += std::string("qord_state_changes_total{state=\"") + state_label(s) + "\"} " +
           std::to_string(scrape.state_changes[static_cast<std::size_t>(s)]) + "\n";

  if (scrape.requests != nullptr) scrape.requests->render(out);

  family(out, "qord_refusals_total", "counter",
         "Requests refused by the access policy, by the right they lacked.");
  for (auto right : qoraccess::kAllRights)
    out += "qord_refusals_total{right=\"" + std::string(qoraccess::right_name(right)) + "\"} " +
           std::to_string(qoraccess::refusals_made(right)) + "\n";

  // The uids holding most connections each get a series; the rest are summed.
  auto usage = scrape.usage;
  // Equal connection counts are ordered by lower uid, so which uids make the cut does not depend
  // on the order of the input.
  std::sort(usage.begin(), usage.end(), [](const UidUsage &a, const UidUsage &b) {
    return a.connections != b.connections ? a.connections > b.connections : a.uid < b.uid;
  });
  UidUsage rest;
  bool has_rest = false;
  // Must run before the resize below drops these entries. With 40 uids, the last 8 are summed into
  // rest.
  for (std::size_t k = kMaxUidSeries; k < usage.size(); ++k) {
    rest.connections += usage[k].connections;
    rest.queued_bytes += usage[k].queued_bytes;
    has_rest = true;
  }
  if (usage.size() > kMaxUidSeries) usage.resize(kMaxUidSeries);
  // Both families share one selection, made by connections: a uid with few connections but many
  // queued bytes can fall under "other" in both.
  auto per_uid = [&](const char *name, const char *help, std::size_t UidUsage::*field) {
    family(out, name, "gauge", help);
    for (const auto &entry : usage)
      out += std::string(name) + "{uid=\"" + std::to_string(entry.uid) + "\"} " +
             std::to_string(entry.*field) + "\n";
    // Tests has_rest, not the sum, so "other" appears even when its total is 0.
    if (has_rest)
      out += std::string(name) + "{uid=\"other\"} " + std::to_string(rest.*field) + "\n";
  };
  per_uid("qord_connections", "Open client connections, by uid.", &UidUsage::connections);
  per_uid("qord_queued_bytes", "Answers and events queued for clients and not yet read, by uid.",
          &UidUsage::queued_bytes);
  return out;
}

}  // namespace qord
