// What peers make the daemon hold, charged to their uid. Every resource a
// connection holds (the connection itself, a queued answer or event, buffered
// request bytes, a running request, a subscription) owns a Charge, and the
// charge gives its amount back when it goes: the accounts balance by
// construction, whatever path the resource leaves by.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qord {

// A count against a limit, taken and given back without a lock.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Takes `amount` if the pool stays within its limit.
  bool take(std::size_t amount);
  // Takes `amount` whatever the limit (what must be held anyway, such as
  // an answer to a request that ran, still counts against what comes next).
  void add(std::size_t amount) { held_.fetch_add(amount, std::memory_order_relaxed); }
  // Gives `amount` back; true when the pool was at its limit before.
  bool give(std::size_t amount);

 private:
  std::atomic<std::size_t> held_{0};
  std::size_t limit_ = 0;
};

// The resources a uid's peers hold, one pool per kind.
enum class Resource { kConnections, kRequests, kSubscriptions, kQueuedBytes, kRequestBytes };
inline constexpr std::size_t kResources = 5;
const char *resource_limit_name(Resource r);

struct Account {
  uid_t uid = 0;
  std::array<Pool, kResources> pools;
  Pool &operator[](Resource r) { return pools[static_cast<std::size_t>(r)]; }
};
using AccountRef = std::shared_ptr<Account>;

// An amount held from one to three pools (the uid's, and optionally the
// connection's own and the daemon's total): taken together or not at all,
// given back when the charge goes. Move-only. The account is kept alive by
// the charge.
class Charge {
 public:
  Charge() = default;
  Charge(AccountRef account, Resource kind, Pool *extra = nullptr, Pool *total = nullptr)
      : account_(std::move(account)), extras_{extra, total}, kind_(kind) {}
  ~Charge() { release(); }
  Charge(Charge &&other) noexcept { *this = std::move(other); }
  Charge &operator=(Charge &&other) noexcept;
  Charge(const Charge &) = delete;
  Charge &operator=(const Charge &) = delete;

  // Takes `amount` more from every pool of the charge, or nothing when one
  // of them would pass its limit (that one is named in *over).
  bool grow(std::size_t amount, const Pool **over = nullptr);
  // Takes `amount` more whatever the limits.
  void grow_anyway(std::size_t amount);
  // Gives back `amount` of what is held (at most all); true when a pool of
  // the charge was at its limit before.
  bool shrink(std::size_t amount);
  // Gives everything back.
  bool release() { return shrink(amount_); }
  std::size_t amount() const { return amount_; }
  Pool &pool() const { return (*account_)[kind_]; }

 private:
  AccountRef account_;
  std::array<Pool *, 2> extras_{};  // null where the charge has none
  Resource kind_ = Resource::kConnections;
  std::size_t amount_ = 0;
};

// The accounts of the uids that hold something now; an account goes with
// the last charge on it.
class Ledger {
 public:
  struct Limits {
    std::array<std::size_t, kResources> per_uid{};
    std::size_t connections_total = 0;
    std::size_t request_bytes_total = 0;
    std::size_t queued_bytes_total = 0;
  };
  explicit Ledger(const Limits &limits);
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  AccountRef account(uid_t uid);
  // The accounts that hold something now (for the metrics).
  std::vector<AccountRef> accounts();
  // The connections of every uid together.
  Pool &connections_total() { return connections_total_; }
  // The request bytes every uid's connections hold together: a bound on the
  // daemon's memory that no number of uids can pass.
  Pool &request_bytes_total() { return request_bytes_total_; }
  // The answers and events queued for every uid's connections together.
  Pool &queued_bytes_total() { return queued_bytes_total_; }

 private:
  Limits limits_;
  Pool connections_total_;
  Pool request_bytes_total_;
  Pool queued_bytes_total_;
  std::mutex mu_;
  std::unordered_map<uid_t, std::weak_ptr<Account>> accounts_;
};

// Bytes received from a peer and not yet run, charged to its uid while held.
class RequestBuffer {
 public:
  explicit RequestBuffer(Charge charge) : charge_(std::move(charge)) {}
  // Appends what was read, or nothing (false) when a pool of the charge, the
  // uid's or every uid's together, would pass its limit (named in *over).
  bool append(const uint8_t *bytes, std::size_t size, const Pool **over = nullptr);
  const uint8_t *data() const { return bytes_.data() + start_; }
  std::size_t size() const { return bytes_.size() - start_; }
  // Drops the first `size` bytes (run or refused): their charge goes back.
  void consume(std::size_t size);
  const Charge &charge() const { return charge_; }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t start_ = 0;
  Charge charge_;
};

}  // namespace qord
