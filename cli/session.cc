#include "cli/session.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/csv.h"
#include "cli/interrupt.h"
#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

using client::Fetch;

// The schema the copy of a backup is attached as while it is checked.
constexpr std::string_view kBackupSchema = "velmora_backup";
// How a batch's file is named for standard input, in messages.
constexpr std::string_view kStandardInputName = "<stdin>";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Reads the whole of `file` into `text`, or gives the reason it cannot.
std::string readAll(std::FILE* file, std::string& text) {
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  if (std::ferror(file)) return std::strerror(errno);
  return "";
}

std::string readFile(const std::string& path, std::string& text) {
  if (path == "-") return readAll(stdin, text);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::strerror(errno);
  return readAll(file.get(), text);
}

// To whoever wrote the file, the line on which a refused row starts says more than its number.
void reportRefusal(const std::string& place, const CsvRows& csv, std::size_t first_row,
                   const client::Failure& failure) {
  const auto& refusal = failure.refusal();
  if (refusal && refusal->position && refusal->position->row >= 1) {
    const std::size_t record = first_row + refusal->position->row - 1;
    if (record < csv.lines.size()) {
      protocol::Position within_row = *refusal->position;
      within_row.row = 0;
      reportProblemAt(place + ":" + std::to_string(csv.lines[record]),
                      protocol::describe(within_row) + " " + refusal->reason);
      return;
    }
  }
  // About the SQL, not the file.
  reportProblem(failure.message());
}

// What a failed batch or script leaves behind, which its error text does not say.
std::string_view leftBehind(std::string_view request) {
  switch (protocol::commandOf(request).value_or(protocol::Command::kInit)) {
    case protocol::Command::kExecuteMany:
      return "the rows of the batch before the failing one, if any, stay pending: the next "
             "successful request of any client commits them, and Close or Connect discards them";
    case protocol::Command::kExecuteScript:
      return "the statements of the script before the failing one, if any, keep their effects, "
             "and a transaction it opened stays pending: the next successful request of any "
             "client commits it, and Close or Connect discards it";
    default:
      return "";
  }
}

// The columns of the terminal on standard output, or 0 when it is none.
std::size_t terminalWidth() {
  if (!isatty(STDOUT_FILENO)) return 0;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 80;
}

}  // namespace

void reportProblem(std::string_view message) {
  std::string line = "velmora-cli: ";
  line.append(message).append("\n");
  write(stderr, line);
}

void reportProblemAt(std::string_view place, std::string_view message) {
  std::string line(place);
  line.append(": ").append(message).append("\n");
  write(stderr, line);
}

Session::Session(Options options, Display display)
    : client_(std::make_unique<Client>(std::move(options))), display_(std::move(display)) {}

void Session::setTimeout(std::chrono::milliseconds timeout) {
  Options options = client_->options();
  options.timeout = timeout;
  client_ = std::make_unique<Client>(std::move(options));
}

TableStyle Session::tableStyle() const {
  TableStyle style;
  if (display_.null_text) style.null_text = *display_.null_text;
  if (!display_.wide) style.width = terminalWidth();
  return style;
}

Outcome<Session::Exchange> Session::exchange(std::string_view request) {
  // An interrupt before the request was sent is none of its business.
  takeInterrupt();
  Outcome<std::string> json = client_->send(request);
  if (!json) return json.failure();
  Outcome<Reply> reply = client::parseReply(*json);
  if (!reply) return reply.failure();
  return Exchange{std::move(*json), std::move(*reply)};
}

void Session::reportFailure(const client::Failure& failure) {
  if (takeInterrupt() || failure.kind() == client::Failure::Kind::kInterrupted) {
    // After the "^C" that the terminal shows.
    if (isatty(STDERR_FILENO)) write(stderr, "\n");
    reportProblem("interrupted: stopped waiting for the reply from " + options().endpoint +
                  "; the request may still run on the service");
    return;
  }
  reportProblem(failure.message());
}

int Session::print(const Exchange& exchange) {
  const bool error = client::isError(exchange.reply);
  switch (display_.format) {
    case Format::kJson:
      write(stdout, exchange.json + "\n");
      break;
    case Format::kCsv:
      if (const auto* rows = std::get_if<client::Rows>(&exchange.reply)) {
        write(stdout, csvTable(*rows, display_.null_text.value_or(""), isatty(STDOUT_FILENO)));
        break;
      }
      if (const auto* row = std::get_if<client::Row>(&exchange.reply)) {
        write(stdout,
              csvTable(client::Rows{*row}, display_.null_text.value_or(""), isatty(STDOUT_FILENO)));
        break;
      }
      // Nothing but rows goes into CSV.
      if (std::holds_alternative<client::Success>(exchange.reply) ||
          std::holds_alternative<client::NoRow>(exchange.reply)) {
        break;
      }
      [[fallthrough]];
    case Format::kTable:
      write(error ? stderr : stdout, renderReply(exchange.reply, tableStyle()));
      break;
  }
  return error ? kExitErrorReply : kExitSuccess;
}

int Session::printLines(const Exchange& exchange) {
  const auto* rows = std::get_if<client::Rows>(&exchange.reply);
  if (display_.format != Format::kTable || !rows) return print(exchange);
  const bool terminal = isatty(STDOUT_FILENO);
  std::string out;
  for (const client::Row& row : *rows) {
    if (row.empty()) continue;
    std::string_view text;
    if (const auto* value = std::get_if<std::string>(&row[0])) text = *value;
    // Line by line, so that the SQL of a schema keeps its lines at a terminal too.
    while (true) {
      const std::size_t end = text.find('\n');
      out.append(terminal ? show(text.substr(0, end)).text : std::string(text.substr(0, end)));
      out.append("\n");
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  write(stdout, out);
  return kExitSuccess;
}

int Session::sendAndPrint(std::string_view request) {
  const Outcome<Exchange> exchanged = exchange(request);
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  const int status = print(*exchanged);
  if (client::isError(exchanged->reply)) {
    if (const std::string_view note = leftBehind(request); !note.empty()) reportProblem(note);
  }
  return status;
}

int Session::sendOne(std::string_view request) { return sendAndPrint(request); }

int Session::sendRaw(const std::vector<std::string>& requests) {
  int status = kExitSuccess;
  for (const std::string& request : requests) {
    const int sent = sendAndPrint(request);
    if (sent == kExitProblem) return sent;
    status = std::max(status, sent);
  }
  return status;
}

int Session::sendBuilt(const Outcome<std::string>& request) {
  if (!request) {
    reportProblem(request.failure().message());
    return kExitProblem;
  }
  return sendAndPrint(*request);
}

int Session::connect(std::string_view name) {
  if (name.ends_with(protocol::kDatabaseSuffix)) {
    const std::string_view stem = name.substr(0, name.size() - protocol::kDatabaseSuffix.size());
    reportProblem("the service appends " + std::string(protocol::kDatabaseSuffix) +
                  " to every name: this opens " + std::string(name) +
                  std::string(protocol::kDatabaseSuffix) + " (connect " + std::string(stem) +
                  " opens " + std::string(name) + ")");
  }
  return sendBuilt(client::connectRequest(name));
}

int Session::ping() {
  const Outcome<Exchange> exchanged = exchange(client::initRequest());
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  const auto* text = std::get_if<client::Text>(&exchanged->reply);
  if (!client::isError(exchanged->reply) && !(text && text->text == protocol::kStatusText)) {
    // Whatever answered there may not be the service: its text is not let loose on a terminal.
    reportProblem(options().endpoint + " answered " + show(exchanged->json).text +
                  ", not the status text of the service");
    return kExitProblem;
  }
  return print(*exchanged);
}

int Session::batchFromCsv(std::string_view sql, const std::string& path, bool header) {
  const std::string place = path == "-" ? std::string(kStandardInputName) : path;
  std::string text;
  if (const std::string why = readFile(path, text); !why.empty()) {
    reportProblemAt(place, why);
    return kExitProblem;
  }
  std::variant<CsvRows, CsvError> read = readCsv(text);
  if (const auto* error = std::get_if<CsvError>(&read)) {
    reportProblemAt(place + ":" + std::to_string(error->line), error->message);
    return kExitProblem;
  }
  CsvRows& csv = std::get<CsvRows>(read);
  const std::size_t first_row = header && !csv.rows.empty() ? 1 : 0;
  csv.rows.erase(csv.rows.begin(), csv.rows.begin() + static_cast<std::ptrdiff_t>(first_row));
  if (csv.rows.empty()) {
    reportProblemAt(place, header ? "no rows after the header" : "no rows");
    return kExitProblem;
  }
  const Outcome<std::string> request = client::batchRequest(sql, csv.rows);
  if (!request) {
    reportRefusal(place, csv, first_row, request.failure());
    return kExitProblem;
  }
  return sendAndPrint(*request);
}

int Session::backup(std::string_view destination) {
  const std::string schema(kBackupSchema);
  const client::Values where = {std::string(destination)};
  const bool json = display_.format == Format::kJson;
  // Each step's reply, printed as received in JSON; in the other formats only what went wrong.
  const auto step = [&](const Outcome<std::string>& request) -> std::optional<Exchange> {
    if (!request) {
      reportProblem(request.failure().message());
      return std::nullopt;
    }
    Outcome<Exchange> exchanged = exchange(*request);
    if (!exchanged) {
      reportFailure(exchanged.failure());
      return std::nullopt;
    }
    if (json || client::isError(exchanged->reply)) print(*exchanged);
    return std::move(*exchanged);
  };
  const auto failed = [](const std::optional<Exchange>& e) {
    return !e ? kExitProblem : client::isError(e->reply) ? kExitErrorReply : kExitSuccess;
  };

  const std::optional<Exchange> copied =
      step(client::queryRequest("VACUUM INTO ?", Fetch::none(), where));
  if (const int status = failed(copied); status != kExitSuccess) {
    // An error reply is SQLite's, and says why ("output file already exists").
    if (!copied) {
      reportProblem("the copy at " + std::string(destination) +
                    " may be incomplete, or may still be in the making");
    }
    return status;
  }

  const std::optional<Exchange> attached =
      step(client::queryRequest("ATTACH ? AS " + schema, Fetch::none(), where));
  std::optional<Exchange> checked;
  if (failed(attached) == kExitSuccess) {
    checked = step(client::queryRequest("PRAGMA " + schema + ".integrity_check", Fetch::all(), {}));
  }
  // Even when attaching seemed to fail: a time-out may have left the copy attached, and an
  // attached copy would keep its file open, and stop the next backup from attaching.
  Outcome<Exchange> detached =
      exchange(*client::queryRequest("DETACH " + schema, Fetch::none(), {}));
  const bool was_attached = attached && !client::isError(attached->reply);
  if (!detached) {
    reportFailure(detached.failure());
  } else if (was_attached || !client::isError(detached->reply)) {
    if (json || client::isError(detached->reply)) print(*detached);
  }

  if (const int status = failed(attached); status != kExitSuccess) {
    reportProblem("the copy at " + std::string(destination) + " was made but not checked");
    return status;
  }
  if (const int status = failed(checked); status != kExitSuccess) {
    reportProblem("the copy at " + std::string(destination) + " was made but not checked");
    return status;
  }
  const auto* rows = std::get_if<client::Rows>(&checked->reply);
  const bool ok = rows && rows->size() == 1 && rows->front().size() == 1 &&
                  rows->front().front() == client::Value(std::string("ok"));
  if (!ok) {
    reportProblem("the copy at " + std::string(destination) + " fails its integrity check:");
    if (!json) write(stderr, renderReply(checked->reply, tableStyle()));
    return kExitErrorReply;
  }
  const int status = !detached                          ? kExitProblem
                     : client::isError(detached->reply) ? kExitErrorReply
                                                        : kExitSuccess;
  if (!json) {
    write(stdout, "copied to " + show(destination).text +
                      " on the service's host; its integrity check: ok\n");
  }
  return status;
}

int Session::sendForLines(const Outcome<std::string>& request) {
  if (!request) {
    reportProblem(request.failure().message());
    return kExitProblem;
  }
  const Outcome<Exchange> exchanged = exchange(*request);
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  return printLines(*exchanged);
}

int Session::tables(std::optional<std::string> pattern) {
  std::string sql =
      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE "
      "'sqlite\\_%' ESCAPE '\\'";
  client::Values values;
  if (pattern) {
    sql += " AND name LIKE ?";
    values.push_back(std::move(*pattern));
  }
  sql += " ORDER BY name";
  return sendForLines(client::queryRequest(sql, Fetch::all(), values));
}

int Session::schema(std::optional<std::string> table) {
  std::string sql = "SELECT sql || ';' FROM sqlite_schema WHERE sql IS NOT NULL";
  client::Values values;
  if (table) {
    // SQLite's names are alike whatever the case of their ASCII letters.
    sql += " AND lower(tbl_name) = lower(?)";
    values.push_back(std::move(*table));
  }
  sql += " ORDER BY rowid";
  return sendForLines(client::queryRequest(sql, Fetch::all(), values));
}

}  // namespace velmora::cli
