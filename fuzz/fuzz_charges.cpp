// Fuzzes the daemon's frame cutting and accounting: the input is what
// several clients of two uids send, in pieces; each piece goes into its
// connection's request buffer (charged to the uid), whole frames are cut
// with zs_frame_size and run (their bytes given back), an oversized frame is
// refused and skipped, and queued output grows and drains by charges as a
// connection's answers would.
//
// Checked for every input: no pool ever holds more than its limit (but for
// answers, which go out whatever they cost); a buffer holds exactly what
// its charge says; once every connection is gone every pool is empty and
// every account is gone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "charges.hpp"
#include "zavserver.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

constexpr size_t kLimit = 4096;

struct Conn {
  Conn(const qord::AccountRef &account, qord::Pool *total)
      : connection(account, qord::Resource::kConnections, total),
        in(qord::Charge(account, qord::Resource::kRequestBytes)),
        out(account, qord::Resource::kQueuedBytes, &out_pool) {
    out_pool.set_limit(kLimit);
  }
  qord::Charge connection;
  qord::RequestBuffer in;
  unsigned long long skip = 0;
  qord::Pool out_pool;
  qord::Charge out;
};

void check_pool(const qord::Pool &pool) {
  if (pool.held() > pool.limit()) fail("a pool past its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qord::Ledger::Limits limits;
  limits.per_uid.fill(kLimit);
  limits.per_uid[static_cast<size_t>(qord::Resource::kConnections)] = 3;
  limits.connections_total = 4;
  qord::Ledger ledger(limits);
  std::weak_ptr<qord::Account> accounts[2];
  {
    std::vector<std::unique_ptr<Conn>> conns;
    // Each step: a control byte (connection, what to do), then its bytes.
    for (size_t at = 0; at < size;) {
      const uint8_t control = data[at++];
      const size_t which = control & 3;
      const size_t n = std::min<size_t>((control >> 2) * 4, size - at);
      while (conns.size() <= which) {
        const uid_t uid = conns.size() % 2;
        qord::AccountRef account = ledger.account(uid);
        accounts[uid] = account;
        auto c = std::make_unique<Conn>(account, &ledger.connections_total());
        if (!c->connection.grow(1)) {
          if (ledger.connections_total().held() < 4 &&
              (*account)[qord::Resource::kConnections].held() < 3)
            fail("a connection refused under its limits");
          conns.push_back(nullptr);
          continue;
        }
        conns.push_back(std::move(c));
      }
      Conn *c = conns[which].get();
      const uint8_t *bytes = data + at;
      at += n;
      if (c == nullptr) continue;
      if (control & 0x80) {  // the peer reads: its queued output drains
        c->out.shrink(n);
        if (n == 0) conns[which].reset();  // the connection goes
        continue;
      }
      // What arrives: the rest of a refused frame is skipped.
      size_t got = n;
      const size_t drop = static_cast<size_t>(std::min<unsigned long long>(c->skip, got));
      c->skip -= drop;
      bytes += drop;
      got -= drop;
      const size_t before = c->in.size();
      if (got > 0 && !c->in.append(bytes, got)) {
        if (c->in.size() != before) fail("a refused append kept bytes");
        conns[which].reset();  // cut off
        continue;
      }
      while (c->in.size() >= ZS_FRAME_HEADER) {
        uint32_t id = 0;
        const long long frame = zs_frame_size(c->in.data(), c->in.size(), &id);
        if (frame < 0) {
          conns[which].reset();  // garbled: cut off
          c = nullptr;
          break;
        }
        if (static_cast<unsigned long long>(frame) > ZS_FRAME_MAX + 4ull) {
          c->skip = static_cast<unsigned long long>(frame) - c->in.size();
          c->in.consume(c->in.size());
          continue;
        }
        if (c->in.size() < static_cast<size_t>(frame)) break;
        c->in.consume(static_cast<size_t>(frame));
        c->out.grow_anyway(ZS_FRAME_HEADER + 4);  // its answer
      }
      if (c == nullptr) continue;
      if (c->in.size() != c->in.charge().amount()) fail("a buffer and its charge disagree");
      check_pool(c->in.charge().pool());
    }
    check_pool(ledger.connections_total());
  }
  if (ledger.connections_total().held() != 0) fail("connections not given back");
  for (auto &account : accounts)
    if (!account.expired()) fail("an account outlived its charges");
  return 0;
}
