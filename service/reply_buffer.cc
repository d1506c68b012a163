/*
 * Grows and frees a reply's storage, and words the refusal when the limit is passed. Storage below
 * kMapThreshold comes from the heap, the rest from mmap. The capacity alone tells which, so grow
 * and free must test the same threshold.
 */
#include "service/reply_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "service/loop_internal.h"

namespace velmora {

ReplyTooLarge::ReplyTooLarge(std::size_t limit) noexcept {
  constexpr std::size_t kMiB = 1 << 20;
  const bool whole = limit > 0 && limit % kMiB == 0;
  std::snprintf(text_, sizeof text_, "the reply would pass %zu %s; fetch fewer or smaller rows",
                whole ? limit / kMiB : limit, whole ? "MiB" : "bytes");
}

void ReplyBuffer::grow(std::size_t more) {
  // Subtracting cannot wrap while size_ is within limit_, whereas size_ + more could. Nothing has
  // changed yet, so the bytes written survive a refusal.
  if (more > limit_ - size_) throw ReplyTooLarge(limit_);
  if (internal::allocation_fails &&
      internal::allocation_fails(internal::Allocation::kReplyStorage)) {
    throw std::bad_alloc();
  }
  // Doubling from 256 keeps every capacity at or above the threshold a whole number of pages,
  // unless the limit cuts it short.
  std::size_t capacity = capacity_ < 256 ? 256 : capacity_;
  while (capacity - size_ < more) {
    if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
    capacity *= 2;
  }
  // With a limit of 300000, doubling from 262144 gives 524288, cut to 300000. The first check
  // ensures that this still holds the bytes asked for.
  capacity = std::min(capacity, limit_);
  void* data;
  if (capacity < kMapThreshold) {
    data = std::realloc(data_, capacity);
    if (!data) throw std::bad_alloc();
  } else if (capacity_ >= kMapThreshold) {
    data = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) throw std::bad_alloc();
  } else {
    data = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(data, data_, size_);
    std::free(data_);
  }
  data_ = static_cast<char*>(data);
  capacity_ = capacity;
}

void ReplyBuffer::free(Storage storage) noexcept {
  if (storage.capacity >= kMapThreshold) {
    munmap(storage.data, storage.capacity);
  } else {
    std::free(storage.data);
  }
}

}  // namespace velmora
