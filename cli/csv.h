// Batch rows from a CSV file (RFC 4180), each with the line of the file it starts on, so that a
// value the protocol cannot carry can be pointed at where the user wrote it.
#ifndef VELMORA_CLI_CSV_H_
#define VELMORA_CLI_CSV_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/request.h"

namespace velmora::cli {

using client::Values;

struct CsvRows {
  std::vector<Values> rows;
  // lines[i] is the line, counted from 1, on which rows[i] starts; a quoted value may carry a
  // record on over further lines.
  std::vector<std::size_t> lines;
};

struct CsvError {
  std::size_t line;
  std::string message;
};

// Reads `text` strictly: values are quoted with '"' and a '"' inside one is doubled; a quote
// anywhere else, or a quoted value never closed, is an error. Spaces are part of a value. A
// line break is "\r\n", "\n" or a lone "\r"; empty lines hold no record and are skipped. A UTF-8
// byte order mark at the start is not part of the first value. Values are separated by
// `separator`.
std::variant<CsvRows, CsvError> readCsv(std::string_view text, char separator = ',');

}  // namespace velmora::cli

#endif  // VELMORA_CLI_CSV_H_
