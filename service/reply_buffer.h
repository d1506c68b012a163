// The bytes of one reply, in storage that can be handed to ZeroMQ without a copy.
#ifndef VELMORA_SERVICE_REPLY_BUFFER_H_
#define VELMORA_SERVICE_REPLY_BUFFER_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velmora {

class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ~ReplyBuffer() { std::free(data_); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Empties the buffer and keeps its storage.
  void clear() { size_ = 0; }

  // Makes room for `more` bytes after the end; throws std::bad_alloc when memory runs out.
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

  // Hands the storage over: the caller owns it and frees it with std::free. The buffer is left
  // empty, with no storage.
  char* release() {
    char* data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
  }

 private:
  void grow(std::size_t more);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_REPLY_BUFFER_H_
