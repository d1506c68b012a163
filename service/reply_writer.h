// The JSON encoding of replies.
//
// Numbers: INTEGER exactly; REAL in the shortest form that reads back as the same double, always
// with a fraction or an exponent (3.0, -0.0, 1e+300), infinities as the bare tokens Infinity and
// -Infinity. Strings: raw UTF-8 with '"', '\' and control characters escaped; bytes that are not
// well-formed UTF-8 become U+FFFD, so a reply is always valid UTF-8. BLOB: a string of the
// bytes in standard base64 with padding.
#ifndef VELMORA_SERVICE_REPLY_WRITER_H_
#define VELMORA_SERVICE_REPLY_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/result.h"
#include "service/reply_buffer.h"

namespace velmora {

void appendJsonString(ReplyBuffer& out, std::string_view bytes);
void appendJsonReal(ReplyBuffer& out, double real);
void appendJsonValue(ReplyBuffer& out, const Value& value);

// Writes a reply while its rows are stepped, then completes it from the operation's Result.
class ReplyWriter final : public RowSink {
 public:
  // Writes replies of at most `max_reply` bytes: a longer one fails the operation whose rows
  // it takes (see ReplyTooLarge).
  explicit ReplyWriter(std::size_t max_reply = SIZE_MAX) : buffer_(max_reply) {}

  // Starts a new reply. Storage that a reply which failed part-way left large goes back to the
  // system, rather than staying with the service until a large reply takes it over.
  void clear() {
    if (buffer_.capacity() >= ReplyBuffer::kMapThreshold) {
      buffer_.reset();
    } else {
      buffer_.clear();
    }
    first_row_ = true;
  }

  // Completes the reply: a Row or Rows result keeps what was written; any other result
  // replaces it with its own encoding.
  void finish(const Result& result);

  ReplyBuffer& buffer() { return buffer_; }
  std::string_view view() const { return buffer_.view(); }

  void beginRows() override;
  void endRows() override;
  void beginRow() override;
  void value(const Value& value) override;
  void endRow() override;

 private:
  ReplyBuffer buffer_;
  bool first_row_ = true;
  bool first_value_ = true;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_REPLY_WRITER_H_
