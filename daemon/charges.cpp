/*
 * Counts what each uid holds against limits, with atomic counters in place of a lock. A Charge
 * takes an amount from up to three Pools and gives it back when destroyed, and a RequestBuffer
 * grows and shrinks its Charge along with its bytes. The Ledger hands out one shared Account per
 * uid and itself keeps only weak references, under its mutex.
 */
#include "charges.hpp"

namespace qord {

bool Pool::take(std::size_t amount) {
  std::size_t now = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids a sum that could wrap, and the first test keeps the subtraction from
    // doing so. With a limit of 10 and 8 held, 2 more fit (8 > 8 is false) but 3 do not (8 > 7). A
    // failed exchange reloads `now`, so the limit is tested afresh.
    if (amount > limit_ || now > limit_ - amount) return false;
  } while (!held_.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
  return true;
}

bool Pool::give(std::size_t amount) {
  const std::size_t before = held_.fetch_sub(amount, std::memory_order_relaxed);
  // Not `==`, since add() may have taken the pool past its limit.
  return before >= limit_;
}

const char *resource_limit_name(Resource r) {
  switch (r) {
    case Resource::kConnections:
      return "connections_per_uid";
    case Resource::kRequests:
      return "requests_per_uid";
    case Resource::kSubscriptions:
      return "subscriptions_per_uid";
    case Resource::kQueuedBytes:
      return "queued_bytes_per_uid";
    case Resource::kRequestBytes:
      return "request_bytes_per_uid";
  }
  return "?";
}

Charge &Charge::operator=(Charge &&other) noexcept {
  if (this != &other) {
    // Must come before account_ is replaced, because pool() finds the uid's pool through it.
    release();
    account_ = std::move(other.account_);
    extras_ = other.extras_;
    kind_ = other.kind_;
    amount_ = other.amount_;
    other.amount_ = 0;
    other.extras_ = {};
  }
  return *this;
}

bool Charge::grow(std::size_t amount, const Pool **over) {
  const std::array<Pool *, 3> pools{&pool(), extras_[0], extras_[1]};
  for (std::size_t k = 0; k < pools.size(); ++k) {
    if (pools[k] == nullptr || pools[k]->take(amount)) continue;
    if (over != nullptr) *over = pools[k];
    // Undoes the pools before the one that refused: if the third says no, the first two get the
    // amount back.
    for (std::size_t taken = 0; taken < k; ++taken)
      if (pools[taken] != nullptr) pools[taken]->give(amount);
    return false;
  }
  amount_ += amount;
  return true;
}

void Charge::grow_anyway(std::size_t amount) {
  pool().add(amount);
  for (Pool *extra : extras_)
    if (extra != nullptr) extra->add(amount);
  amount_ += amount;
}

bool Charge::shrink(std::size_t amount) {
  // A default-made or moved-from charge has no account, and pool() would follow a null pointer.
  if (account_ == nullptr) return false;
  if (amount > amount_) amount = amount_;
  if (amount == 0) return false;
  amount_ -= amount;
  bool was_full = pool().give(amount);
  for (Pool *extra : extras_)
    if (extra != nullptr) was_full = extra->give(amount) || was_full;
  return was_full;
}

Ledger::Ledger(const Limits &limits) : limits_(limits) {
  connections_total_.set_limit(limits.connections_total);
  request_bytes_total_.set_limit(limits.request_bytes_total);
  queued_bytes_total_.set_limit(limits.queued_bytes_total);
}

std::vector<AccountRef> Ledger::accounts() {
  std::vector<AccountRef> out;
  std::lock_guard lock(mu_);
  out.reserve(accounts_.size());
  for (auto &[uid, slot] : accounts_)
    if (auto account = slot.lock()) out.push_back(std::move(account));
  return out;  // the last of these to go takes mu_ again: not held then
}

AccountRef Ledger::account(uid_t uid) {
  std::lock_guard lock(mu_);
  std::weak_ptr<Account> &slot = accounts_[uid];
  AccountRef account = slot.lock();
  if (account != nullptr) return account;
  // Erases its slot when the last charge on it goes (unless a newer account
  // took the slot meanwhile).
  auto *fresh = new Account;
  fresh->uid = uid;
  for (std::size_t k = 0; k < kResources; ++k) fresh->pools[k].set_limit(limits_.per_uid[k]);
  // The deleter uses the Ledger and locks mu_, so the Ledger must outlive every AccountRef, and
  // the last one must not be dropped with mu_ held.
  account = AccountRef(fresh, [this](Account *gone) {
    {
      std::lock_guard erase_lock(mu_);
      auto found = accounts_.find(gone->uid);
      if (found != accounts_.end() && found->second.expired()) accounts_.erase(found);
    }
    delete gone;
  });
  slot = account;
  return account;
}

// Consumed bytes are dropped from the front once past this (or when none
// are left): the buffer stays small without moving bytes for every frame.
constexpr std::size_t kCompactAfter = 64 * 1024;

bool RequestBuffer::append(const uint8_t *bytes, std::size_t size, const Pool **over) {
  if (!charge_.grow(size, over)) return false;
  bytes_.insert(bytes_.end(), bytes, bytes + size);
  return true;
}

void RequestBuffer::consume(std::size_t size) {
  // `size` must not exceed size(): shrink() caps its amount, but start_ would pass the end.
  start_ += size;
  charge_.shrink(size);
  // Keep the buffer small: drop what was consumed.
  if (start_ == bytes_.size() || start_ > kCompactAfter) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace qord
