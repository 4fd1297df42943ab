// Cuts the byte stream from a server into frames (wire.hpp), whatever the
// pieces it arrives in: a frame cut anywhere is kept and completed by the
// next bytes. Pure: no descriptors, no locks, so a fuzzer drives it alone.
#ifndef ZC_FRAME_CUTTER_HPP
#define ZC_FRAME_CUTTER_HPP

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "evx.h"
#include "wire.hpp"

namespace zc {

class FrameCutter {
 public:
  // What becomes of the bytes fed so far.
  enum class Cut { kMore, kBroken };

  FrameCutter() = default;
  FrameCutter(const FrameCutter &) = delete;
  FrameCutter &operator=(const FrameCutter &) = delete;
  ~FrameCutter() { evx_buf_release(&body_); }

  // Where the next bytes may be read straight into, while a body is being
  // filled (`size` 0 otherwise): saves a copy for large frames.
  uint8_t *direct(size_t *size) {
    if (state_ != kBody) {
      *size = 0;
      return nullptr;
    }
    *size = body_size_ - body_.size;
    return body_.data + body_.size;
  }
  // Counts `n` bytes that were read into direct().
  template <class Sink>
  Cut took(size_t n, Sink &&sink) {
    body_.size += n;
    return body_.size == body_size_ ? finish(sink) : Cut::kMore;
  }

  // Feeds bytes; for every whole frame calls sink.frame(id, op, body) (the
  // body buffer is the cutter's and may be swapped with another), and for an
  // answer longer than `fits` allows sink.too_large(id) (its bytes are then
  // skipped). A sink returning false, a length too short to be a frame, a
  // frame that is no answer past the frame limit, or exhaustion break the
  // stream: nothing more is cut.
  template <class Fits, class Sink>
  Cut feed(const uint8_t *p, size_t n, Fits &&fits, Sink &&sink) {
    while (n > 0) {
      if (state_ == kBroken) return Cut::kBroken;
      if (skip_ > 0) {
        const size_t drop = static_cast<size_t>(std::min<uint64_t>(skip_, n));
        skip_ -= drop;
        p += drop;
        n -= drop;
        continue;
      }
      if (state_ == kHeader) {
        const size_t take = std::min(n, wire::kHeaderSize - header_got_);
        std::memcpy(header_ + header_got_, p, take);
        header_got_ += take;
        p += take;
        n -= take;
        if (header_got_ < wire::kHeaderSize) continue;
        header_got_ = 0;
        if (begin(fits, sink) == Cut::kBroken) return broken();
        continue;
      }
      const size_t take = std::min(n, body_size_ - body_.size);
      std::memcpy(body_.data + body_.size, p, take);
      body_.size += take;
      p += take;
      n -= take;
      if (body_.size == body_size_ && finish(sink) == Cut::kBroken) return broken();
    }
    return state_ == kBroken ? Cut::kBroken : Cut::kMore;
  }

  // No frame begun and nothing being skipped.
  bool between_frames() const { return state_ == kHeader && header_got_ == 0 && skip_ == 0; }

 private:
  enum State { kHeader, kBody, kBroken };

  Cut broken() {
    state_ = kBroken;
    return Cut::kBroken;
  }

  template <class Fits, class Sink>
  Cut begin(Fits &fits, Sink &sink) {
    const uint32_t length = wire::get_u32(header_);
    id_ = wire::get_u32(header_ + 4);
    op_ = header_[8];
    if (length < wire::kHeaderSize - 4) return Cut::kBroken;
    const size_t size = length - (wire::kHeaderSize - 4);
    // Answers are bounded by the largest reply a call accepts; one past it
    // is skipped and fails its call. Anything else past the frame limit is
    // no frame of ours.
    if (op_ == wire::kAnswer && !fits(size)) {
      sink.too_large(id_);
      skip_ = size;
      return Cut::kMore;
    }
    if (op_ != wire::kAnswer && length > wire::kMaxFrame) return Cut::kBroken;
    if (size > body_.capacity) {
      auto *d = static_cast<uint8_t *>(std::realloc(body_.data, size));
      if (d == nullptr) return Cut::kBroken;
      body_.data = d;
      body_.capacity = size;
    }
    body_.size = 0;
    body_size_ = size;
    state_ = kBody;
    if (size == 0) return finish(sink);
    return Cut::kMore;
  }

  template <class Sink>
  Cut finish(Sink &sink) {
    state_ = kHeader;
    if (!sink.frame(id_, op_, &body_)) return broken();
    body_.size = 0;
    return Cut::kMore;
  }

  State state_ = kHeader;
  uint8_t header_[wire::kHeaderSize] = {};
  size_t header_got_ = 0;
  uint32_t id_ = 0;
  uint8_t op_ = 0;
  size_t body_size_ = 0;
  uint64_t skip_ = 0;
  evx_buf_t body_{nullptr, 0, 0};
};

}  // namespace zc

#endif
