// .import: a CSV file of this host into a table, as the sqlite3 shell imports one. velmora-cli
// writes the INSERT itself, so that it can carry what the protocol cannot: a ",", a "~" or a "/^"
// in a value travels as a character that the file does not hold, which the INSERT puts back with
// replace(), and a value a short record lacks as another, which it makes NULL.
#include <algorithm>
#include <array>
#include <string>

#include "cli/csv.h"
#include "cli/modes.h"
#include "cli/session.h"
#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

using client::Fetch;

// What a value may hold that the protocol cuts at, and the character the INSERT puts back.
enum Cut { kComma, kTilde, kCaret, kMissing, kCuts };
constexpr std::array<std::string_view, kCuts - 1> kCutText = {",", "~", "/^"};
// In the SQL as SQL writes them: a "~" cannot stand in a request's field.
constexpr std::array<std::string_view, kCuts - 1> kPutBack = {"','", "char(126)", "'^'"};

// Characters no ordinary text holds, the stand-ins for what is cut at, in order of preference.
std::u32string standIns() {
  std::u32string candidates = {0x1F, 0x1E, 0x1D, 0x1C};
  for (char32_t c = 0xE000; c < 0xE100; ++c) candidates += c;
  return candidates;
}

std::string utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

int Session::import(const Import& file) {
  const std::string& place = file.path;
  // The separator of the sqlite3 shell's mode, where it has one, unless --csv says ",".
  const bool own_separator =
      !file.csv && display_.format == Format::kMode &&
      (display_.mode == Mode::kList || display_.mode == Mode::kTabs || display_.mode == Mode::kCsv);
  const std::string separator = own_separator ? display_.column_separator : ",";
  if (separator.size() != 1) {
    reportProblem(".import: the column separator \"" + show(separator).text +
                  "\" is not one character; give --csv, or set one with .separator");
    return kExitProblem;
  }
  std::string text;
  if (const std::string why = readLocalFile(file.path, text); !why.empty()) {
    reportProblemAt(place, why);
    return kExitProblem;
  }
  std::variant<CsvRows, CsvError> read = readCsv(text, separator[0]);
  if (const auto* error = std::get_if<CsvError>(&read)) {
    reportProblemAt(place + ":" + std::to_string(error->line), error->message);
    return kExitProblem;
  }
  CsvRows& csv = std::get<CsvRows>(read);
  const std::size_t skipped = std::min(file.skip, csv.rows.size());
  std::size_t first = skipped;

  // The table's columns, or none where there is no such table: the first record names them.
  Outcome<client::Rows> counted =
      ownQuery("SELECT count(*) FROM pragma_table_info(?)", {file.table});
  if (!counted) return reportOwnFailure(counted.failure());
  const auto* count = counted->size() == 1 && counted->front().size() == 1
                          ? std::get_if<std::int64_t>(&counted->front()[0])
                          : nullptr;
  std::size_t columns = count ? static_cast<std::size_t>(*count) : 0;
  std::string create;
  if (columns == 0) {
    if (first == csv.rows.size()) {
      reportProblemAt(place, "no record names the columns of the table " + file.table +
                                 ", which does not exist");
      return kExitProblem;
    }
    // As the sqlite3 shell makes it, every column TEXT.
    create = "CREATE TABLE IF NOT EXISTS " + quotedName(file.table) + "(\n";
    for (std::size_t c = 0; c < csv.rows[first].size(); ++c) {
      create.append(c > 0 ? ", " : "").append(quotedName(csv.rows[first][c])).append(" TEXT");
    }
    create += ")";
    columns = csv.rows[first].size();
    ++first;
  }

  const auto at = [&](std::size_t record) {
    return place + ":" + std::to_string(csv.lines[record]);
  };
  std::array<bool, kCuts> needed{};
  std::vector<std::array<bool, kCuts>> in_column(columns);
  for (std::size_t r = first; r < csv.rows.size(); ++r) {
    const std::size_t given = csv.rows[r].size();
    if (given != columns) {
      const std::string found =
          "expected " + std::to_string(columns) + " columns but found " + std::to_string(given);
      if (file.strict) {
        reportProblemAt(at(r), found +
                                   "; --strict refuses a record of another length, and "
                                   "nothing was sent");
        return kExitProblem;
      }
      reportProblemAt(
          at(r), found + (given < columns ? " - filling the rest with NULL" : " - extras ignored"));
    }
    for (std::size_t c = 0; c < columns; ++c) {
      if (c >= given) {
        in_column[c][kMissing] = needed[kMissing] = true;
        continue;
      }
      for (int cut = 0; cut < kMissing; ++cut) {
        if (csv.rows[r][c].find(kCutText[cut]) != std::string::npos) {
          in_column[c][cut] = needed[cut] = true;
        }
      }
    }
  }
  // A stand-in for each cut that some value needs, one the file does not hold.
  std::array<std::string, kCuts> stand_in;
  std::array<char32_t, kCuts> code{};
  const std::u32string candidates = standIns();
  std::size_t next = 0;
  for (int cut = 0; cut < kCuts; ++cut) {
    if (!needed[cut]) continue;
    while (next < candidates.size() && text.find(utf8(candidates[next])) != std::string::npos) {
      ++next;
    }
    if (next == candidates.size()) {
      reportProblemAt(place, "holds every character that could stand in for a \"" +
                                 std::string(cut == kMissing ? "missing value" : kCutText[cut]) +
                                 "\"; nothing was sent");
      return kExitProblem;
    }
    code[cut] = candidates[next];
    stand_in[cut] = utf8(candidates[next++]);
  }

  std::string sql = "INSERT INTO " + quotedName(file.table) + " VALUES(";
  for (std::size_t c = 0; c < columns; ++c) {
    std::string value = "?";
    if (in_column[c][kMissing])
      value = "nullif(" + value + ", char(" + std::to_string(code[kMissing]) + "))";
    // "/^" is carried with its "^" in place of the other, so that no "/^/" is ever cut.
    for (int cut = kCaret; cut >= 0; --cut) {
      if (in_column[c][cut]) {
        value = "replace(" + value + ", char(" + std::to_string(code[cut]) + "), " +
                std::string(kPutBack[cut]) + ")";
      }
    }
    sql.append(c > 0 ? ", " : "").append(value);
  }
  sql += ")";
  std::vector<client::Values> rows;
  std::vector<std::size_t> lines;
  for (std::size_t r = first; r < csv.rows.size(); ++r) {
    client::Values& row = rows.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      if (c >= csv.rows[r].size()) {
        row.push_back(stand_in[kMissing]);
        continue;
      }
      std::string value = std::move(csv.rows[r][c]);
      if (in_column[c][kComma]) replaceAll(value, ",", stand_in[kComma]);
      if (in_column[c][kTilde]) replaceAll(value, "~", stand_in[kTilde]);
      if (in_column[c][kCaret]) replaceAll(value, "^", stand_in[kCaret]);
      row.push_back(std::move(value));
    }
    lines.push_back(csv.lines[r]);
  }
  Outcome<std::string> request =
      rows.empty() ? Outcome<std::string>(std::string()) : client::batchRequest(sql, rows);
  if (!request) {
    // Only a value that is not UTF-8 can be refused now, at the line where its record starts.
    const auto& refusal = request.failure().refusal();
    if (refusal && refusal->position && refusal->position->row >= 1 &&
        refusal->position->row <= lines.size()) {
      protocol::Position within_row = *refusal->position;
      within_row.row = 0;
      reportProblemAt(
          place + ":" + std::to_string(lines[refusal->position->row - 1]),
          protocol::describe(within_row) + " " + refusal->reason + "; nothing was sent");
    } else {
      reportProblem(request.failure().message());
    }
    return kExitProblem;
  }

  if (!create.empty()) {
    Outcome<Exchange> made = exchange(*client::queryRequest(create, Fetch::none(), {}));
    schema_current_ = false;
    if (!made) {
      reportFailure(made.failure());
      return kExitProblem;
    }
    if (client::isError(made->reply)) return print(*made);
  }
  if (rows.empty()) return kExitSuccess;
  Outcome<Exchange> inserted = exchange(*request);
  if (!inserted) {
    reportFailure(inserted.failure());
    return kExitProblem;
  }
  if (const auto* error = std::get_if<client::ErrorText>(&inserted->reply)) {
    const int status = print(*inserted);
    tellAfterFailure(*request, error->text);
    return status;
  }
  return kExitSuccess;
}

}  // namespace velmora::cli
