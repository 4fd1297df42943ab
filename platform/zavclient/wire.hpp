// Frames of the stream transports (Unix socket, the ssh pipe): shared by the
// client transport and the server session.
//
// Every frame: u32 length of what follows (little-endian), u32 request id,
// u8 operation, then the body. Requests carry an id the client chose (never
// 0); the answer carries the same id, so several calls are in flight on one
// connection. Events and revocations travel from the server with id 0.
//
// Bodies (cstr: u32 length with NUL, the bytes, NUL; see zc::Bytes):
//   LOOKUP      cstr domain, cstr ifname, encoded name (the rest)
//   LIST        i32 major, i32 minor, encoded pattern (the rest)
//   GET         u64 object, cstr attribute
//   INVOKE      u64 object, cstr method, argument slots (the rest)
//   SUBSCRIBE   u64 object, cstr event, u64 subscription
//   UNSUBSCRIBE u64 object, u64 subscription (no answer)
//   ANSWER      u32 status, then per request: LOOKUP u64 object, i32 major,
//               i32 minor, u8 derives; LIST the listing; GET and INVOKE the
//               reply slot; nothing otherwise
//   EVENT       u64 subscription, i64 seconds, u32 nanoseconds, payload slot
//   REVOKE      u64 subscription (its queued events are dropped)
//   REFUSE      cstr reason: the server will not serve this connection (a
//               limit); the last frame before it closes
#ifndef ZC_WIRE_HPP
#define ZC_WIRE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zc::wire {

enum Op : uint8_t {
  kLookup = 1,
  kList = 2,
  kGet = 3,
  kInvoke = 4,
  kSubscribe = 5,
  kUnsubscribe = 6,
  kAnswer = 16,
  kEvent = 17,
  kRevoke = 18,
  kRefuse = 19,
};

inline constexpr size_t kHeaderSize = 9;  // length, id, operation
// Largest frame either side sends or accepts (what follows the length field).
inline constexpr uint32_t kMaxFrame = 64u << 20;

inline void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
inline uint64_t get_u64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Header of a frame whose body is `body` bytes long.
inline void put_header(uint8_t *h, size_t body, uint32_t id, Op op) {
  put_u32(h, static_cast<uint32_t>(body + kHeaderSize - 4));
  put_u32(h + 4, id);
  h[8] = op;
}

}  // namespace zc::wire

#endif
