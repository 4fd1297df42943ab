#include "fanout.hpp"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

namespace qoradm {

namespace {

// Enough to overlap the calls' round trips without flooding the manager.
constexpr std::size_t kWorkers = 8;

Outcome attempt(const Selected &entry, const Work &work, const char *action) {
  Outcome outcome;
  outcome.action = action;
  if (entry.error) {
    outcome.error = entry.error;
    return outcome;
  }
  outcome.fmri = entry.target->fmri();
  try {
    Outcome done = work(*entry.target);
    done.fmri = outcome.fmri;
    done.action = action;
    return done;
  } catch (const ToolError &error) {
    outcome.error = error;
  } catch (const std::bad_alloc &) {
    outcome.error = ToolError{kExitFailed, shown(outcome.fmri) + ": out of memory", std::nullopt};
  } catch (const std::exception &error) {
    outcome.error = ToolError{kExitFailed, shown(outcome.fmri) + ": " + error.what(), std::nullopt};
  }
  return outcome;
}

// Joins the workers on every way out, so none outlives what it works on.
struct Workers {
  std::vector<std::thread> threads;
  ~Workers() {
    for (auto &thread : threads) thread.join();
  }
};

}  // namespace

void write_result(JsonWriter &out, const Outcome &outcome) {
  out.object()
      .field("fmri", outcome.fmri.empty() ? nullptr : outcome.fmri.c_str())
      .field("action", outcome.action)
      .field("object", outcome.object ? outcome.object->c_str() : nullptr)
      .field("ok", !outcome.error)
      .field("state", outcome.state ? outcome.state->c_str() : nullptr)
      .key("error");
  if (outcome.error)
    write_error(out, *outcome.error);
  else
    out.null();
  out.end();
}

int run_each(const Style &style, const std::vector<Selected> &selected, const Work &work,
             Fanout how) {
  const std::size_t count = selected.size();
  std::vector<std::optional<Outcome>> outcomes(count);
  std::mutex lock;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k = next++; k < count; k = next++) {
      Outcome outcome = attempt(selected[k], work, how.action);
      {
        std::lock_guard guard(lock);
        outcomes[k] = std::move(outcome);
      }
      finished.notify_all();
    }
  };
  std::size_t failures = 0;
  bool repository_failed = false;
  int single_status = 0;
  {
    Workers workers;
    try {
      for (std::size_t k = 0; k < std::min(kWorkers, count); ++k)
        workers.threads.emplace_back(worker);
    } catch (const std::system_error &) {
      // Fewer workers, or none: what is left is done here, one by one.
    } catch (const std::bad_alloc &) {
    }
    if (workers.threads.empty()) worker();

    const bool array = style.json && !how.single;
    JsonWriter out(std::cout);
    if (array) out.array();
    for (std::size_t k = 0; k < count; ++k) {
      Outcome outcome;
      {
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return outcomes[k].has_value(); });
        outcome = std::move(*outcomes[k]);
        outcomes[k].reset();
      }
      if (outcome.error) {
        ++failures;
        single_status = outcome.error->status;
        repository_failed = repository_failed || outcome.error->status == kExitRepository;
      }
      if (style.json) {
        if (!outcome.json.empty() && !outcome.error) {
          if (array)
            out.raw(outcome.json);
          else
            std::cout << outcome.json;
        } else if (array || !outcome.error) {
          write_result(out, outcome);
        } else {
          std::cout.flush();
          report(*outcome.error, true);
        }
        continue;
      }
      if (outcome.error) {
        std::cout.flush();
        report(*outcome.error, false);
        continue;
      }
      if (how.blank_between && k > 0) std::cout << '\n';
      std::cout << outcome.text;
    }
    if (array) out.end();
  }
  if (failures == 0) return 0;
  if (count == 1) return single_status;
  std::cout.flush();
  ToolError summary{repository_failed ? kExitRepository : kExitFailed,
                    std::to_string(failures) + " of " + std::to_string(count) + " failed",
                    std::nullopt};
  report(summary, style.json);
  return summary.status;
}

}  // namespace qoradm
