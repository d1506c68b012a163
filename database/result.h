// What every operation returns, and how the rows of a query reach the reply.
#ifndef VELMORA_DATABASE_RESULT_H_
#define VELMORA_DATABASE_RESULT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {

// One column value of a result row, by SQLite storage class. The bytes of TEXT and BLOB are
// borrowed from SQLite: they are valid only during the RowSink::value call that receives them.
// TEXT is what SQLite holds, which need not be well-formed UTF-8.
struct Value {
  enum class Type { kInteger, kReal, kText, kBlob, kNull };
  Type type = Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

// Receives the rows of a query while the statement is stepped, so that no copy of the whole
// result is ever held. An operation either sends one row (beginRow, its values, endRow) and
// returns Result::row(), or sends a list (beginRows, any number of rows, endRows) and returns
// Result::rows(). When it returns any other Result, whatever the sink received is void.
// A sink may throw: std::bad_alloc, when memory runs out, or another std::exception whose what()
// describes why it takes no more (a reply that would pass its limit). The operation then fails
// with that error Result, as any failed statement does.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void beginRows() = 0;
  virtual void endRows() = 0;
  virtual void beginRow() = 0;
  virtual void value(const Value& value) = 0;
  virtual void endRow() = 0;
};

// The outcome of one operation and the content of one reply: success, a text (the status text
// or an error text), no row, one row, or a list of rows. The rows themselves are not held here:
// they went to the operation's RowSink.
class [[nodiscard]] Result {
 public:
  enum class Kind { kSuccess, kText, kNoRow, kRow, kRows };

  static Result success() { return Result(Kind::kSuccess); }
  static Result noRow() { return Result(Kind::kNoRow); }
  static Result row() { return Result(Kind::kRow); }
  static Result rows() { return Result(Kind::kRows); }
  static Result text(std::string text) { return Result(Kind::kText, std::move(text), false); }
  // "Error: " followed by `description` made one line: every line break becomes one space.
  static Result error(std::string_view description);

  Kind kind() const { return kind_; }
  bool isError() const { return error_; }
  // The text of a kText result; empty for the other kinds.
  const std::string& text() const { return text_; }
  // For an error, the text after "Error: ".
  std::string_view description() const;

 private:
  explicit Result(Kind kind, std::string text = {}, bool error = false)
      : kind_(kind), error_(error), text_(std::move(text)) {}

  Kind kind_;
  bool error_;
  std::string text_;
};

// A size as an error text tells it: "512 MiB" for a whole number of MiB, "1000 bytes" otherwise.
std::string describeSize(std::uint64_t bytes);

// A value, or the error Result that took its place.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}       // NOLINT: implicit
  Expected(Result error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: as above

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& operator*() { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }

  // Only when !ok().
  Result error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Result> state_;
};

}  // namespace velmora

#endif  // VELMORA_DATABASE_RESULT_H_
