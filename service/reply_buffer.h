// The bytes of one reply, in storage that can be handed to ZeroMQ without a copy.
#ifndef VELMORA_SERVICE_REPLY_BUFFER_H_
#define VELMORA_SERVICE_REPLY_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

namespace velmora {

// Thrown by a buffer that was asked to grow past its limit. What it tells is the description of
// the error reply that takes the place of the reply.
class ReplyTooLarge final : public std::exception {
 public:
  explicit ReplyTooLarge(std::size_t limit) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  // Written when made, with no allocation: memory may be short.
  char text_[96];
};

class ReplyBuffer {
 public:
  // Storage handed over by release(), to be given to free().
  struct Storage {
    char* data = nullptr;
    std::size_t capacity = 0;
  };

  // Storage this large or larger is mapped from the system itself: it grows without its bytes
  // being copied, and goes back to the system when freed rather than staying in the heap, so
  // that one large reply does not leave the service holding its memory.
  static constexpr std::size_t kMapThreshold = 256 * 1024;

  // A buffer that holds at most `limit` bytes.
  explicit ReplyBuffer(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  ~ReplyBuffer() { free(Storage{data_, capacity_}); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Empties the buffer and keeps its storage.
  void clear() { size_ = 0; }
  // Empties the buffer and gives its storage back.
  void reset() noexcept { free(release()); }

  // Makes room for `more` bytes after the end; throws ReplyTooLarge when the bytes would pass
  // the limit, std::bad_alloc when memory runs out.
  void reserve(std::size_t more) {
    if (capacity_ - size_ < more) grow(more);
  }
  // The free space after the end, valid up to the size last reserved; advance() commits it.
  char* end() { return data_ + size_; }
  void advance(std::size_t n) { size_ += n; }

  void append(std::string_view bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void push_back(char c) {
    reserve(1);
    data_[size_++] = c;
  }

  // Hands the storage over, its bytes in place. The buffer is left empty, with no storage.
  Storage release() {
    const Storage storage{data_, capacity_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return storage;
  }

  // Frees storage from release(), on any thread.
  static void free(Storage storage) noexcept;

 private:
  void grow(std::size_t more);

  std::size_t limit_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // never above limit_
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_REPLY_BUFFER_H_
