/*
 * Spreads work on numbered items over a small pool of threads. A shared atomic counter hands each
 * index to one thread, and each index has a slot of its own for the result or error. One path
 * waits for the whole pool and then rethrows the first error by index. The other prints on the
 * calling thread while the pool still runs, waiting for slot 0, then slot 1 and so on, so output
 * keeps the input order whatever finishes first. Exceptions from the work become stored errors,
 * because one that left a thread would end the process.
 */
#include "fanout.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

namespace qoradm {

namespace {

// An entry that already carries an error is never worked on: its error passes through with an
// empty fmri, which the JSON result shows as null.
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
    // The identity set here replaces whatever the work filled in, so successes and failures name
    // the object and action alike.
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

// Up to `limit` threads, each calling `body` until it returns false; joined
// on every way out, so none outlives what it works on. One piece of work,
// or none, is done on the caller's thread, as is all of it where no thread
// can be started.
class Workers {
 public:
  // The threads keep a reference to `body`, so it has to outlive this object. In the single-item
  // case the work is finished before the constructor returns.
  Workers(std::size_t wanted, const std::function<bool()> &body, std::size_t limit = kWorkers) {
    if (wanted <= 1) {
      while (body()) {
      }
      return;
    }
    // If the third thread fails to start, the first two draw all the indexes between them. The
    // exception must not leave the constructor: the destructor would not run, and destroying
    // threads still unjoined ends the process.
    try {
      for (std::size_t k = 0; k < std::min(limit, wanted); ++k)
        threads_.emplace_back([&body] {
          while (body()) {
          }
        });
    } catch (const std::system_error &) {
      // Fewer workers, or none.
    } catch (const std::bad_alloc &) {
    }
    if (threads_.empty())
      while (body()) {
      }
  }
  ~Workers() {
    for (auto &thread : threads_) thread.join();
  }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

void for_each_concurrently(std::size_t count, const std::function<void(std::size_t)> &body,
                           std::size_t workers) {
  std::vector<std::optional<ToolError>> errors(count);
  std::atomic<std::size_t> next{0};
  std::function<bool()> worker = [&] {
    // Each thread draws one index past the end before it stops, so the counter finishes above
    // `count`.
    const std::size_t k = next++;
    if (k >= count) return false;
    try {
      // Copying the error can itself run out of memory; the outer handler then stores an empty
      // message, which needs no allocation.
      try {
        body(k);
      } catch (const ToolError &error) {
        errors[k] = error;
      }
    } catch (...) {
      errors[k].emplace(ToolError{kExitFailed, std::string(), std::nullopt});
    }
    return true;
  };
  { Workers running(count, worker, workers); }
  // The pool has been joined by now, so the slots are read without a lock.
  for (auto &error : errors)
    if (error) throw std::move(*error);
}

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

void print_change(const Style &style, const Target &target, const char *action,
                  const std::string &object) {
  if (!style.json) return;
  Outcome outcome;
  outcome.fmri = target.fmri();
  outcome.action = action;
  outcome.object = object;
  JsonWriter out(style.out());
  write_result(out, outcome);
}

int run_each(const Style &style, const std::vector<Selected> &selected, const Work &work,
             Fanout how) {
  const std::size_t count = selected.size();
  std::vector<std::optional<Outcome>> outcomes(count);
  std::mutex lock;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::function<bool()> worker = [&] {
    const std::size_t k = next++;
    if (k >= count) return false;
    Outcome outcome;
    try {
      outcome = attempt(selected[k], work, how.action);
    } catch (...) {
      // Building the report ran out of memory: an empty message says so.
      outcome.error.emplace(ToolError{kExitFailed, std::string(), std::nullopt});
    }
    {
      // Storing under the lock that the printing loop checks its slot under keeps a wakeup from
      // falling between that check and the wait.
      std::lock_guard guard(lock);
      outcomes[k] = std::move(outcome);
    }
    finished.notify_all();
    return true;
  };
  std::size_t failures = 0;
  bool repository_failed = false;
  int single_status = 0;
  {
    // Declared after the slots, lock and counter, so its destructor joins the threads before those
    // are destroyed, even when printing throws.
    Workers workers(count, worker);

    const bool array = style.json && !how.single;
    JsonWriter out(style.out());
    if (array) out.array();
    for (std::size_t k = 0; k < count; ++k) {
      Outcome outcome;
      {
        std::unique_lock guard(lock);
        // A notification may be for a different slot, so the condition is checked again on each
        // wakeup.
        finished.wait(guard, [&] { return outcomes[k].has_value(); });
        outcome = std::move(*outcomes[k]);
        outcomes[k].reset();
      }
      if (outcome.error) {
        ++failures;
        // Holds the last failure's status, but is read only when one object was selected.
        single_status = outcome.error->status;
        repository_failed = repository_failed || outcome.error->status == kExitRepository;
      }
      if (style.json) {
        if (!outcome.json.empty() && !outcome.error) {
          if (array)
            out.raw(outcome.json);
          else
            style.out() << outcome.json;
        } else if (array || !outcome.error) {
          // Within an array a failure still gets its element, so the array has one per object.
          write_result(out, outcome);
        } else {
          style.out().flush();
          report(*outcome.error, true, style.err());
        }
        continue;
      }
      if (outcome.error) {
        style.out().flush();
        report(*outcome.error, false, style.err());
        continue;
      }
      if (how.blank_between && k > 0) style.out() << '\n';
      style.out() << outcome.text;
    }
    if (array) out.end();
  }
  if (failures == 0) return 0;
  if (count == 1) return single_status;
  style.out().flush();
  ToolError summary{repository_failed ? kExitRepository : kExitFailed,
                    std::to_string(failures) + " of " + std::to_string(count) + " failed",
                    std::nullopt};
  report(summary, style.json, style.err());
  return summary.status;
}

}  // namespace qoradm
