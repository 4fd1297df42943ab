// The journal as events: what this process or another committed goes out
// to subscribers once, in order, and objects are published and withdrawn.

#include "manager_impl.hpp"

namespace qormgr {

// Emits what the journal holds beyond what was emitted already, from this
// process or any other. Called with `lock` held.
// Reads the journal in batches until it is drained: one change may
// journal many thousands of entries.
void Manager::Impl::emit_journal() {
  for (;;) {
    auto batch = repository.journal_after(journal_seen);
    if (batch.empty()) return;
    for (auto &entry : batch) {
      try {
        emit(entry);
      } catch (const std::bad_alloc &) {
        return;  // tried again on the next round
      } catch (...) {
        // An entry that cannot be turned into an event is skipped.
      }
      journal_seen = entry.seq;
      repository.set_published(journal_seen);
    }
  }
}

void Manager::Impl::emit(const JournalEntry &entry) {
  if (entry.kind == "statechange") {
    auto payload = Struct("StateChange")
                       .set("source", name_value(entry.entity))
                       .set("state", enum_value("QORState", std::string(state_name(entry.state))))
                       .set("nextState", enum_value("QORState", "NONE"))
                       .set_nullable("auxState", entry.aux)
                       .set("stateTime", time_value(entry.time))
                       .set_nullable("reason", entry.reason)
                       .release();
    timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
    zs_emit_at(master, "statechange", when, payload.release());
  } else if (entry.kind == "addition") {
    // Added here or by another process: published when first looked up.
    const auto current = model_for(&entry.entity);
    Struct payload("Addition");
    payload.set("name", name_value(entry.entity)).set("frmi", entry.entity.fmri());
    if (entry.entity.is_instance())
      payload.set("instance", struct_instance(current->entity(entry.entity)));
    else
      payload.set("service", struct_service(*current, current->entity(entry.entity)));
    timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
    zs_emit_at(master, "additions", when, payload.release().release());
  } else if (entry.kind == "removal") {
    auto payload = Struct("Removal").set("fmri", entry.entity.fmri()).release();
    auto found = objects.find(entry.entity.fmri());
    if (found != objects.end()) {
      zs_withdraw(found->second);
      objects.erase(found);
    }
    timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
    zs_emit_at(master, "removals", when, payload.release());
  }
}

void Manager::Impl::publish_changes() noexcept {
  try {
    refresh_model();
    emit_journal();
  } catch (...) {
    // The repository may be locked for a moment; tried again next round.
  }
  try {
    if (supervision) supervision->sync(model_for(nullptr));
  } catch (...) {
    // Passed on at the next change.
  }
  if (log_writer) log_writer->ask();
}

void Manager::Impl::write_pending_logs() noexcept {
  try {
    repository.write_pending_logs();
  } catch (...) {
    // Kept back until the next round.
  }
}

void Manager::Impl::follow(std::chrono::milliseconds period) {
  std::unique_lock wait_lock(follower_lock);
  while (!follower_wake.wait_for(wait_lock, period, [&] { return stopping; })) {
    wait_lock.unlock();
    {
      std::lock_guard guard(lock);
      publish_changes();
    }
    wait_lock.lock();
  }
}

}  // namespace qormgr
