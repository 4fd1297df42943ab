// Collects the "additions" events a client of a daemon receives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_process.hpp"

namespace qortest {

class Additions {
 public:
  // Subscribes on its own connection to the daemon at `address`.
  explicit Additions(const std::string &address) : conn_(address) {
    if (conn_.status == ZCE_OK)
      status = qor_Master__zav_lookup(*conn_, B_FALSE, &master_, 0);
    else
      status = conn_.status;
    if (status == ZCE_OK) status = qor_Master_subscribe_additions(master_, &on_addition, this);
  }
  ~Additions() {
    void *arg = nullptr;
    if (status == ZCE_OK) qor_Master_unsubscribe_additions(master_, &arg);
    zc_instance_rele(master_);
  }
  Additions(const Additions &) = delete;
  Additions &operator=(const Additions &) = delete;

  // Waits until every FMRI of `fmris` has been announced (5 s at most).
  bool wait_for(const std::vector<std::string> &fmris) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::all_of(fmris.begin(), fmris.end(), [&](const std::string &fmri) {
        return std::find(seen_.begin(), seen_.end(), fmri) != seen_.end();
      });
    });
  }
  // Waits until `count` additions have been announced (`limit` at most).
  bool wait_for_count(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  zc_err_t status;

 private:
  static void on_addition(zc_instance_t *, qor_Addition_t *event, timespec, void *arg) {
    auto *self = static_cast<Additions *>(arg);
    {
      std::lock_guard lock(self->mu_);
      self->seen_.emplace_back(event->sa_frmi ? event->sa_frmi : "");
    }
    self->cv_.notify_all();
    qor_Addition_free(event);
  }

  Conn conn_;
  zc_instance_t *master_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace qortest
