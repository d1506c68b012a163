// The request grammar and the reply texts that the service and its clients share.
//
// A request is one UTF-8 text frame. "init" and "Close" are whole requests; every other request
// is cut at each "~" into fields, empty ones kept, and field 0 is the command's keyword. eQuery's
// values are cut at ","; mQuery's rows at "/^/" (left to right, without overlap), then each row
// at ",". There is no escape: a field can never hold a "~", nor a value a ",".
#ifndef VELMORA_PROTOCOL_H_
#define VELMORA_PROTOCOL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

inline constexpr std::string_view kFieldSeparator = "~";
inline constexpr std::string_view kValueSeparator = ",";
inline constexpr std::string_view kRowSeparator = "/^/";

// Every failure reply is a text that begins with this, then one line that describes it.
inline constexpr std::string_view kErrorPrefix = "Error: ";
// What a node of a velmora-node cluster answers, after "Error: ", to a request that it held
// while no leader was known, and never ran: another node of the cluster may take it.
inline constexpr std::string_view kNoLeaderText =
    "the cluster has no leader: an election may be under way, or this node cannot reach most of "
    "the cluster; the request did not run, so send it again";
// The reply to "init".
inline constexpr std::string_view kStatusText = "Velmora Running";
// The service opens the file of a Connect's name with this appended, always.
inline constexpr std::string_view kDatabaseSuffix = ".db";

// The fetch field of eQuery: every row as a list, or the first row alone (or no row). An empty
// field reads no row; any other text is a row count.
inline constexpr std::string_view kFetchAll = "all";
inline constexpr std::string_view kFetchFirst = "1";

// White space as the service reads it in SQL text: what SQLite's tokenizer takes for it (space,
// tab, line feed, form feed, carriage return). A row count has a set of its own.
constexpr bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A row count of the fetch field, as the service reads every fetch text but "all", "1" and the
// empty one: a whole decimal number with an optional sign and surrounding white space. The white
// space is C's isspace in the C locale (SQLite's set and the vertical tab), as strtoll and
// Python's int() take it around a number. A count beyond 64 bits saturates, which means every row
// (or, negative, none). None when the text is no count.
std::optional<std::int64_t> parseRowCount(std::string_view text);

enum class Command { kInit, kClose, kConnect, kExecuteQuery, kExecuteMany, kExecuteScript };

// One command of the protocol's vocabulary.
struct CommandForm {
  Command command;
  // Compared exactly and case-sensitively.
  std::string_view keyword;
  // Whether the keyword must be the whole request, compared before any cutting; otherwise it
  // is field 0 of the request cut at "~".
  bool whole_request;
  // The fewest fields a request of this command has, its keyword included; a shorter one is
  // refused before anything runs. Every field past those is ignored, so this is also the number
  // of fields the command reads.
  std::size_t min_fields;
  // The request's form, for a person.
  std::string_view form;
};

// In the order in which a request is matched against them.
inline constexpr std::array<CommandForm, 6> kCommands = {{
    {Command::kInit, "init", true, 1, "init"},
    {Command::kClose, "Close", true, 1, "Close"},
    {Command::kConnect, "Connect", false, 2, "Connect~name"},
    {Command::kExecuteQuery, "eQuery", false, 4, "eQuery~sql~fetch~values"},
    {Command::kExecuteMany, "mQuery", false, 3, "mQuery~sql~rows"},
    {Command::kExecuteScript, "sQuery", false, 2, "sQuery~path"},
}};

constexpr const CommandForm& formOf(Command command) {
  for (const CommandForm& form : kCommands) {
    if (form.command == command) return form;
  }
  return kCommands[0];  // not reached: every command has a row
}

// The command `request` selects, as the service recognises it: the first row of kCommands whose
// keyword is the whole request (for the bare words) or the text before its first "~". None for
// a request that names no command.
std::optional<Command> commandOf(std::string_view request);

// The most fields any command reads, its keyword included.
inline constexpr std::size_t kMaxFields = [] {
  std::size_t most = 0;
  for (const CommandForm& form : kCommands) most = form.min_fields > most ? form.min_fields : most;
  return most;
}();

// Where in a request a field stands that cannot be carried as it is given.
struct Position {
  enum class Field { kSql, kDatabaseName, kScriptPath, kValue };
  Field field = Field::kValue;
  // Counted from 1: the row of a batch (0 for a query's values and for the other fields), and
  // the value within the query or the row (0 for the fields that are no value).
  std::size_t row = 0;
  std::size_t value = 0;

  bool operator==(const Position&) const = default;
};

// The field's name for a person: "the SQL", "value 2", "row 3 value 1".
std::string describe(const Position& position);

// Why a request cannot be sent as it is given. `reason` reads after the name of the field it
// concerns: "holds \",\", which would split it into two values". A refusal of the request as a
// whole ("a batch needs at least one row") has no position.
struct Refusal {
  std::optional<Position> position;
  std::string reason;

  // The field's name, then the reason; the reason alone without a position.
  std::string message() const;
  bool operator==(const Refusal&) const = default;
};

// Why the field at `position` would not reach the service as it is: it holds a separator of
// the grammar, it is not well-formed UTF-8 (a request must be), or, as a batch value, it runs
// into the row separator. `ends_a_row_before_another`
// is for the last value of a batch row that another row follows: rows are found at the
// leftmost "/^/", so such a value ending in "/^" would end its row one character early.
std::optional<Refusal> refuse(std::string_view text, const Position& position,
                              bool ends_a_row_before_another = false);

}  // namespace velmora::protocol

#endif  // VELMORA_PROTOCOL_H_
