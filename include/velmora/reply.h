// A reply of the service, read back from its JSON text.
#ifndef VELMORA_REPLY_H_
#define VELMORA_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/failure.h"

namespace velmora::client {

// One column value: NULL, INTEGER (exact over the whole 64-bit range), REAL, or TEXT. A BLOB
// arrives as the text of its base64 encoding.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// true: the operation succeeded and carries nothing.
struct Success {
  bool operator==(const Success&) const = default;
};
// null: a single-row query found no row.
struct NoRow {
  bool operator==(const NoRow&) const = default;
};
// A text that begins "Error: ": the service refused or failed the request.
struct ErrorText {
  std::string text;
  bool operator==(const ErrorText&) const = default;
};
// Any other text, such as the status text.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// Exactly one of the protocol's reply forms. An empty list is Rows: a row has at least one
// column.
using Reply = std::variant<Success, NoRow, ErrorText, Text, Row, Rows>;

// Reads `json`, the text of one reply frame. Anything that is not one of the reply forms (an
// object, false, a bare number, a nested array inside a row, a list mixing rows and values,
// text after the value, text that is not UTF-8) is a kBadReply Failure.
Outcome<Reply> parseReply(std::string_view json);

bool isError(const Reply& reply);

}  // namespace velmora::client

#endif  // VELMORA_REPLY_H_
