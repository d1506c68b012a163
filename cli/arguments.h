// What velmora-cli makes of the words of its command line and of its prompt, before anything is
// sent: numbers of seconds, fetch modes, and the closest word to a mistyped one.
#ifndef VELMORA_CLI_ARGUMENTS_H_
#define VELMORA_CLI_ARGUMENTS_H_

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/request.h"

namespace velmora::cli {

// A positive, finite number of seconds, fractions allowed ("0.5"), rounded up to whole
// milliseconds so that a small limit never becomes 0, which would wait for ever.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

// The fetch modes of eQuery, as the service reads them: "all"; "1", the first row alone; ""
// or "none", no row read; and any whole decimal number with an optional sign and surrounding
// white space, for at most that many rows as a list ("+1" and "01" give a list of one row, 0
// and below give none). A count past the 64-bit range means every row, as it does to the
// service.
std::optional<client::Fetch> parseFetch(std::string_view text);

// Whether `word` is a request of the protocol as it stands, as the service recognises one: a
// bare keyword ("init", "Close"), or a keyword of the protocol followed by "~" ("eQuery~...").
// "SELECT 'a~b'" is none.
bool isProtocolRequest(std::string_view word);

// The text that --comma-as stands for: "char(N)", as in SQL, is the character of code point N;
// anything else is itself. None when it could not stand in for a comma: empty, or holding what
// the protocol cuts at (",", "~", "/^/"), or not UTF-8.
std::optional<std::string> parseCommaStandIn(std::string_view text);

// One of the sqlite3 shell's options, which take one dash ("-header", "-separator ;").
struct SqliteOption {
  std::string name;
  std::string value;  // of the options that take one
};

struct SqliteOptions {
  std::vector<SqliteOption> options;
  // Why the words cannot be read: an option without the value it takes.
  std::string problem;
};

// Takes the sqlite3 shell's options out of `words`, in their order, up to a "--", so that what is
// left is velmora-cli's own command line. The word after one of `valued` (velmora-cli's options
// that take a value) is that value, whatever it looks like.
SqliteOptions takeSqliteOptions(std::vector<std::string>& words,
                                std::span<const std::string_view> valued);

// The word of `candidates` closest to `word`, when it is close enough to be what was meant: at
// most two edits away (one for words of up to four letters), a swap of neighbours counting as
// one edit, and letter case counting for nothing.
std::optional<std::string_view> closestWord(std::string_view word,
                                            std::span<const std::string_view> candidates);

}  // namespace velmora::cli

#endif  // VELMORA_CLI_ARGUMENTS_H_
