#pragma once
// A growable byte buffer for reading from a stream: bytes are added at the back and consumed from the
// front, and the space is reused. While a read is in flight into the space prepare() gave, the buffer
// is pinned: nothing is moved, reset or freed under it, and consuming only advances the front.

#include <algorithm>
#include <cassert>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/memory.h"

namespace nodeclient {

// Grows s to size without filling the new bytes (they are about to be overwritten by a read). A large
// block is taken anew with huge pages asked for before the old bytes are copied into it.
inline void growUninitialized(std::string& s, std::size_t size) {
  if (size > s.capacity() && size >= kLargeBlock) {
    std::string bigger;
    reserveBlock(bigger, std::max(size, 2 * s.capacity()));
    bigger.append(s);
    s.swap(bigger);
  }
  s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

class ByteBuffer {
 public:
  std::string_view view() const { return {data_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_ && !pinned_) begin_ = end_ = 0;
  }
  // The memory the buffer holds (all of it written: its room is zeroed as it grows).
  std::size_t capacity() const { return data_.size(); }
  // The capacity prepare(n) leaves: the same when there is room once the bytes move to the front, else
  // room for the bytes held and as much again as the old capacity (n, when that is more).
  std::size_t capacityFor(std::size_t n) const {
    return data_.size() - size() >= n ? data_.size() : size() + std::max(n, data_.size());
  }
  // Room for at least n more bytes at the back.
  boost::asio::mutable_buffer prepare(std::size_t n) {
    assert(!pinned_);
    if (data_.size() - end_ < n) {
      if (begin_ > 0) {
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(begin_), data_.begin() + static_cast<std::ptrdiff_t>(end_),
                  data_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      data_.resize(capacityFor(n));
    }
    return boost::asio::buffer(data_.data() + end_, data_.size() - end_);
  }
  void commit(std::size_t n) { end_ += n; }
  // Marks a read in flight into the prepared space (pin), and its end (unpin, after commit).
  void pin() { pinned_ = true; }
  void unpin() {
    pinned_ = false;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  bool pinned() const { return pinned_; }
  // Frees a large buffer once it is empty, so an idle connection holds little.
  void shrink(std::size_t keep = 64 * 1024) {
    if (begin_ == end_ && !pinned_ && data_.size() > keep) std::vector<char>().swap(data_);
  }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0, end_ = 0;
  bool pinned_ = false;
};

}  // namespace nodeclient
