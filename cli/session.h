// What velmora-cli does once its command line is read: sends requests, prints their replies, and
// sums them up in an exit status.
#ifndef VELMORA_CLI_SESSION_H_
#define VELMORA_CLI_SESSION_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client.h"

namespace velmora::cli {

using client::Client;
using client::Options;
using client::Outcome;
using client::Reply;

inline constexpr int kExitSuccess = 0;
// At least one reply was an "Error: " text.
inline constexpr int kExitErrorReply = 1;
// A usage or connection problem: a bad command line, a time-out, a bad endpoint, a request the
// library refuses, a reply that is none of the protocol's forms, an unreadable or malformed file.
inline constexpr int kExitProblem = 2;

enum class Format {
  kJson,   // each reply's text exactly as received, error replies included, on standard output
  kTable,  // replies rendered for a person; an error reply's text on standard error
};

// Writes "velmora-cli: MESSAGE" on standard error.
void reportProblem(std::string_view message);
// Writes "PLACE: MESSAGE" on standard error, for a problem found at PLACE of a file ("rows.csv:7").
void reportProblemAt(std::string_view place, std::string_view message);

// One client of the service, with the format its replies are printed in. Each call returns the
// exit status of what it did, having reported any problem.
class Session {
 public:
  Session(Options options, Format format);

  // Raw requests sent as they stand, in turn: an error reply does not stop the ones after it, a
  // problem does.
  int sendRaw(const std::vector<std::string>& requests);
  // A raw request on each line of `in`, without a trailing "\r"; empty lines are skipped.
  int sendLines(std::FILE* in);
  // A raw request on each line typed at the "velmora> " prompt, with line editing and the
  // session's history, until the end of input (Ctrl-D).
  int prompt();

  // A request built by the library, or the library's reason for refusing it.
  int sendBuilt(const Outcome<std::string>& request);
  // init, answered with the service's status text.
  int ping();
  // One mQuery of `sql` with a row for each record of the CSV file at `path` (the first record
  // skipped when `header`); nothing is sent unless every row can be carried.
  int batchFromCsv(std::string_view sql, const std::string& path, bool header);

 private:
  struct Exchange {
    std::string json;
    Reply reply;
  };
  Outcome<Exchange> exchange(std::string_view request);
  // Prints one reply in the session's format and gives its exit status.
  int print(const Exchange& exchange);
  int sendAndPrint(std::string_view request);

  Client client_;
  Format format_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SESSION_H_
