// The text of each of the protocol's six requests, built from typed fields.
//
// The protocol has no escapes: a "~" inside a field starts the next field, a "," inside a value
// starts the next value, and "/^/" inside a batch value starts the next row. A request built from
// such a field would still be well formed, and could bind the wrong values to a statement without
// any error. Each builder therefore refuses, with a kRefused Failure naming the field, every
// field that would not reach the service exactly as given; nothing else is checked here, so the
// service's own answer covers everything else (bad SQL, a missing file, a wrong value count).
#ifndef VELMORA_REQUEST_H_
#define VELMORA_REQUEST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/failure.h"

namespace velmora::client {

// Which rows of a query the reply carries.
class Fetch {
 public:
  // Every row, as a list (possibly empty).
  static Fetch all() { return Fetch(Mode::kAll, 0); }
  // The first row alone, or no row.
  static Fetch first() { return Fetch(Mode::kFirst, 0); }
  // No row is read: the reply is success.
  static Fetch none() { return Fetch(Mode::kNone, 0); }
  // At most `count` rows, as a list; a count of 1 still gives a list of one row.
  static Fetch upTo(std::int64_t count) { return Fetch(Mode::kCount, count); }

  // The fetch field of an eQuery request.
  std::string field() const;

 private:
  enum class Mode { kAll, kFirst, kNone, kCount };
  Fetch(Mode mode, std::int64_t count) : mode_(mode), count_(count) {}

  Mode mode_;
  std::int64_t count_;
};

using Values = std::vector<std::string>;

std::string initRequest();
std::string closeRequest();
Outcome<std::string> connectRequest(std::string_view name);
// `values` are bound in order to the statement's placeholders. A single empty value cannot be
// carried: an empty values field means no values at all.
Outcome<std::string> queryRequest(std::string_view sql, const Fetch& fetch, const Values& values);
// The statement runs once per row. There must be at least one row, and every row needs at least
// one value.
Outcome<std::string> batchRequest(std::string_view sql, const std::vector<Values>& rows);
Outcome<std::string> scriptRequest(std::string_view path);

}  // namespace velmora::client

#endif  // VELMORA_REQUEST_H_
