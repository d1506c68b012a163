#include "cli/session.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "cli/csv.h"
#include "cli/input.h"
#include "cli/interrupt.h"
#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

using client::Fetch;

// The schema the copy of a backup is attached as while it is checked.
constexpr std::string_view kBackupSchema = "velmora_backup";
// How a batch's file is named for standard input, in messages.
constexpr std::string_view kStandardInputName = "<stdin>";
// How a node of a cluster refuses the backup's VACUUM INTO.
constexpr std::string_view kClusterRefusesVacuum = "Error: the cluster cannot run VACUUM";
// One look at what the service has open: the main database's file, its schema cookie, and its
// size, which is 0 pages for a file that Connect has just made.
constexpr std::string_view kLookQuery =
    "SELECT file, (SELECT schema_version FROM pragma_schema_version), "
    "(SELECT page_count FROM pragma_page_count) FROM pragma_database_list WHERE name = 'main'";
// The end of the service's error when no database is open, which names the protocol's request.
constexpr std::string_view kConnectHint = "send Connect~name to open one";
constexpr std::string_view kShellConnectHint = ".connect NAME opens or creates NAME.db";
// How the service starts its error when a script file cannot be read: nothing of it ran.
constexpr std::string_view kUnreadableScript = "Error: cannot read the script file ";
// What a failed look before a statement leaves unsaid.
constexpr std::string_view kStatementUnsent = "the statement was not sent";
// How the service starts its error for a batch row it refused.
constexpr std::string_view kRowError = "Error: row ";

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

// The columns of the terminal `fd` is, or 0 when it is none.
std::size_t terminalWidth(int fd) {
  if (!isatty(fd)) return 0;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 80;
}

// The name the prompt gives a database file: "/srv/velmora/app.db" is app.
std::string labelOf(std::string_view file) {
  std::string_view name = file.substr(file.rfind('/') + 1);
  if (name.ends_with(protocol::kDatabaseSuffix) && name.size() > protocol::kDatabaseSuffix.size()) {
    name.remove_suffix(protocol::kDatabaseSuffix.size());
  }
  return std::string(name);
}

// The statement of transaction control `control` in one line: what it does over this protocol,
// and what works instead.
std::string transactionWarning(TransactionControl control) {
  constexpr std::string_view kInstead =
      "; to make changes together, write them as one statement (UPDATE ... FROM, a CTE, an "
      "UPSERT, a trigger) or as a script on the service's host, run with script PATH";
  std::string warning;
  switch (control) {
    case TransactionControl::kNone:
      return "";
    case TransactionControl::kBegin:
      warning =
          "BEGIN lasts only until the end of this request: the service commits each request "
          "that succeeds, so every statement after it is committed on its own";
      break;
    case TransactionControl::kCommit:
      warning =
          "COMMIT commits only what a failed request left pending: the service commits each "
          "request that succeeds at its end";
      break;
    case TransactionControl::kRollback:
      warning =
          "ROLLBACK undoes only what a failed request left pending: the service commits each "
          "request that succeeds at its end";
      break;
    case TransactionControl::kSavepoint:
      warning =
          "a SAVEPOINT lasts only until the end of this request: the service commits each "
          "request that succeeds at its end";
      break;
    case TransactionControl::kRelease:
      warning = "RELEASE finds no savepoint: none outlives the request that made it";
      break;
  }
  return warning.append(kInstead);
}

// What a refusal of the library leaves unsaid: the way around it, where there is one. `rows`
// are the values as given, the query's as its only row.
std::string wayAround(const client::Failure& failure, std::string_view sql,
                      const std::vector<client::Values>& rows) {
  const auto& refusal = failure.refusal();
  if (!refusal || !refusal->position) return "";
  const protocol::Position& at = *refusal->position;
  if (at.field == protocol::Position::Field::kSql &&
      sql.find(protocol::kFieldSeparator) != std::string_view::npos) {
    return "; in SQL, char(126) makes a \"~\"";
  }
  const std::size_t row = at.row == 0 ? 0 : at.row - 1;
  if (at.field == protocol::Position::Field::kValue && row < rows.size() && at.value >= 1 &&
      at.value <= rows[row].size() &&
      rows[row][at.value - 1].find(protocol::kValueSeparator) != std::string::npos) {
    return "; to send it, give --comma-as 'char(31)' and write replace(?, char(31), ',') in "
           "the SQL for this value";
  }
  return "";
}

// Field `n` of a request cut at "~", the keyword being field 0.
std::string_view fieldOf(std::string_view request, std::size_t n) {
  for (; n > 0; --n) {
    const std::size_t separator = request.find(protocol::kFieldSeparator);
    if (separator == std::string_view::npos) return "";
    request.remove_prefix(separator + 1);
  }
  return request.substr(0, request.find(protocol::kFieldSeparator));
}

// What a failed batch or script leaves behind, which its error text does not say.
std::string_view leftBehind(protocol::Command command) {
  switch (command) {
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

// The row that the service names at the start of a batch's error ("Error: row 12: ..."), or 0.
std::size_t rowOfError(std::string_view error) {
  if (!error.starts_with(kRowError)) return 0;
  error.remove_prefix(kRowError.size());
  std::size_t row = 0;
  std::size_t digits = 0;
  for (; digits < error.size() && error[digits] >= '0' && error[digits] <= '9'; ++digits) {
    row = row * 10 + static_cast<std::size_t>(error[digits] - '0');
  }
  return digits > 0 && error.substr(digits).starts_with(":") ? row : 0;
}

const client::Rows* rowsOf(const Reply& reply) { return std::get_if<client::Rows>(&reply); }

}  // namespace

std::string_view modeName(const Display& display) {
  for (const ModeName& named : kModeNames) {
    if (named.format == display.format &&
        (display.format != Format::kMode || named.mode == display.mode)) {
      return named.name;
    }
  }
  return "";
}

bool setMode(Display& display, std::string_view name) {
  const auto named = std::find_if(std::begin(kModeNames), std::end(kModeNames),
                                  [&](const ModeName& m) { return m.name == name; });
  if (named == std::end(kModeNames)) return false;
  display.format = named->format;
  display.mode = named->mode;
  switch (display.mode) {
    case Mode::kList:
      if (display.format == Format::kMode) display.column_separator = "|";
      display.row_separator = "\n";
      break;
    case Mode::kTabs:
      display.column_separator = "\t";
      display.row_separator = "\n";
      break;
    case Mode::kCsv:
      display.column_separator = ",";
      display.row_separator = "\r\n";
      break;
    case Mode::kQuote:
      display.column_separator = ",";
      display.row_separator = "\n";
      break;
    case Mode::kColumn:
    case Mode::kTable:
    case Mode::kBox:
    case Mode::kMarkdown:
      // As the sqlite3 shell does, for this mode and the next, unless .headers said otherwise.
      if (display.format == Format::kMode && !display.headers_set) display.headers = true;
      break;
    default:
      break;
  }
  return true;
}

std::string readLocalFile(const std::string& path, std::string& text) {
  if (path == "-") return readAll(stdin, text);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::strerror(errno);
  return readAll(file.get(), text);
}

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
    : client_(std::make_unique<Client>(std::move(options))),
      display_(std::move(display)),
      answering_(client_->currentEndpoint()) {}

void Session::setTimeout(std::chrono::milliseconds timeout) {
  Options options = client_->options();
  options.timeout = timeout;
  // The new client starts where the last reply came from, as this one would have.
  std::vector<std::string>& endpoints = options.endpoints;
  const auto current = std::find(endpoints.begin(), endpoints.end(), client_->currentEndpoint());
  if (current != endpoints.end()) std::rotate(endpoints.begin(), current, endpoints.end());
  client_ = std::make_unique<Client>(std::move(options));
}

void Session::setOutput(std::FILE* file, std::string name) {
  output_.reset(file);
  output_name_ = file ? std::move(name) : "stdout";
}

bool Session::outputIsTerminal() const { return isatty(fileno(out())) != 0; }

TableStyle Session::tableStyle() const {
  TableStyle style;
  if (display_.null_text) style.null_text = *display_.null_text;
  if (!display_.wide) style.width = terminalWidth(fileno(out()));
  return style;
}

Outcome<Session::Exchange> Session::exchange(std::string_view request) {
  // An interrupt before the request was sent is none of its business.
  takeInterrupt();
  Outcome<std::string> json = client_->send(request);
  if (!json) return json.failure();
  if (client_->currentEndpoint() != answering_) {
    answering_ = client_->currentEndpoint();
    if (tell_failover_) reportProblem(answering_ + " answers now");
  }
  Outcome<Reply> reply = client::parseReply(*json);
  if (!reply) return reply.failure();
  return Exchange{std::move(*json), std::move(*reply)};
}

Outcome<client::Rows> Session::ownQuery(std::string_view sql, const client::Values& values) {
  const Outcome<std::string> request = client::queryRequest(sql, Fetch::all(), values);
  if (!request) return request.failure();
  Outcome<Exchange> exchanged = exchange(*request);
  if (!exchanged) return exchanged.failure();
  if (const auto* error = std::get_if<client::ErrorText>(&exchanged->reply)) {
    return client::Failure(client::Failure::Kind::kBadReply, error->text);
  }
  const client::Rows* rows = rowsOf(exchanged->reply);
  if (!rows) return client::Failure(client::Failure::Kind::kBadReply, "no rows came back");
  return std::move(*rows);
}

Outcome<Session::Sighting> Session::sight() {
  const Outcome<std::string> request = client::queryRequest(kLookQuery, Fetch::all(), {});
  Outcome<Exchange> exchanged = exchange(*request);
  if (!exchanged) return exchanged.failure();
  Sighting seen;
  // An error is the service's: no database is open.
  if (client::isError(exchanged->reply)) return seen;
  const client::Rows* rows = rowsOf(exchanged->reply);
  const client::Row* row = rows && rows->size() == 1 ? &rows->front() : nullptr;
  const auto* file = row && row->size() == 3 ? std::get_if<std::string>(&(*row)[0]) : nullptr;
  const auto* version = file ? std::get_if<std::int64_t>(&(*row)[1]) : nullptr;
  const auto* pages = version ? std::get_if<std::int64_t>(&(*row)[2]) : nullptr;
  if (!pages) {
    return client::Failure(client::Failure::Kind::kBadReply,
                           "the service's answer about its database is none that SQLite gives");
  }
  seen.database = OpenDatabase{*file, labelOf(*file), *version};
  seen.pages = *pages;
  return seen;
}

bool Session::loadSchema(std::string_view then) {
  Outcome<client::Rows> rows = ownQuery(schema::kSchemaQuery);
  if (!rows) {
    // An error reply leaves the copy empty, and statements fall back to what a reply tells.
    if (rows.failure().kind() != client::Failure::Kind::kBadReply) {
      reportLookFailure(rows.failure(), then);
      return false;
    }
    schema_.clear();
  } else {
    schema_.load(*rows);
  }
  schema_current_ = true;
  return true;
}

bool Session::lookAtDatabase(std::string_view then) {
  Outcome<Sighting> seen = sight();
  if (!seen) {
    reportLookFailure(seen.failure(), then);
    return false;
  }
  std::optional<OpenDatabase>& now = seen->database;
  const bool same_file = now && database_ && now->file == database_->file;
  if (database_known_ && database_ && !same_file) {
    reportProblem(
        now ? "the service has another database open now, " + show(now->file).text + " (it was " +
                  show(database_->file).text + "): another client's Connect moves every client"
            : "the service has no database open now (it was " + show(database_->file).text +
                  "): another client's Close or Connect, or a restart of the service, "
                  "closed it");
  }
  if (same_file) now->label = database_->label;
  const bool moved =
      !same_file || (now && database_ && now->schema_version != database_->schema_version);
  database_ = std::move(now);
  database_known_ = true;
  if (!database_) {
    schema_.clear();
    schema_current_ = false;
    return true;
  }
  if (moved) schema_current_ = false;
  return schema_current_ || loadSchema(then);
}

bool Session::needsNames() const {
  if (display_.format == Format::kJson) return true;
  if (display_.format != Format::kMode) return display_.headers;
  switch (display_.mode) {
    case Mode::kLine:
    case Mode::kBox:
    case Mode::kTable:
    case Mode::kMarkdown:
      return true;
    default:
      return display_.headers;
  }
}

void Session::reportLookFailure(const client::Failure& failure, std::string_view then) {
  // The request that failed is velmora-cli's own: a time-out must not be taken for one of the
  // user's, which might still run.
  const std::string after = then.empty() ? "" : "; " + std::string(then);
  if (takeInterrupt() || failure.kind() == client::Failure::Kind::kInterrupted) {
    if (isatty(STDERR_FILENO)) write(stderr, "\n");
    reportProblem("interrupted while asking " + endpoint() + " about its database" + after);
  } else if (failure.kind() == client::Failure::Kind::kTimeout) {
    // The library's words up to what they say of the request.
    const std::string& message = failure.message();
    reportProblem(message.substr(0, message.find("; ")) + " when asked about its database" + after);
  } else {
    reportFailure(failure);
  }
}

void Session::reportFailure(const client::Failure& failure) {
  if (takeInterrupt() || failure.kind() == client::Failure::Kind::kInterrupted) {
    // After the "^C" that the terminal shows.
    if (isatty(STDERR_FILENO)) write(stderr, "\n");
    // The library closed the request's connection, and the service stops a request whose
    // client has gone; velmora-gateway keeps its own connection to the service.
    reportProblem(options().server_key.empty()
                      ? "interrupted: the connection to " + endpoint() +
                            " is closed, which stops the request on the service"
                      : "interrupted: stopped waiting for the reply from " + endpoint() +
                            "; behind the gateway, the request runs on to its end");
    return;
  }
  reportProblem(failure.message());
}

int Session::print(const Exchange& exchange, const StatementShape* shape,
                   const std::vector<std::vector<bool>>& blobs) {
  const Reply& reply = exchange.reply;
  const bool error = client::isError(reply);
  const client::Rows* rows = rowsOf(reply);
  const auto* row = std::get_if<client::Row>(&reply);
  // The names fit the reply only when every row has a value for each.
  const std::vector<std::string>* names = nullptr;
  if (shape && !shape->columns.empty()) {
    const std::size_t n = shape->columns.size();
    const bool fit = row ? row->size() == n
                         : rows && std::all_of(rows->begin(), rows->end(),
                                               [&](const client::Row& r) { return r.size() == n; });
    if (fit) names = &shape->columns;
  }
  // A statement that returns no rows (CREATE, INSERT) says nothing, as in the sqlite3 shell.
  if (shape && shape->columns.empty() && rows && rows->empty() &&
      display_.format != Format::kReceived) {
    return kExitSuccess;
  }
  switch (display_.format) {
    case Format::kReceived:
      write(out(), exchange.json + "\n");
      return error ? kExitErrorReply : kExitSuccess;
    case Format::kJson:
      if (names && rows) {
        write(out(), jsonObjects(*rows, *names));
      } else if (names && row) {
        write(out(), jsonObject(*row, *names) + "\n");
      } else {
        write(out(), exchange.json + "\n");
      }
      return error ? kExitErrorReply : kExitSuccess;
    case Format::kMode:
      // A value a line needs the names; without them the rows are shown as the grid shows them.
      if ((rows || row) && (names || display_.mode != Mode::kLine)) {
        write(out(), renderMode(display_.mode, rows ? *rows : client::Rows{*row},
                                names ? *names : std::vector<std::string>(), modeStyle(), blobs));
        return kExitSuccess;
      }
      // Nothing but rows goes out, as from the sqlite3 shell.
      if (std::holds_alternative<client::Success>(reply) ||
          std::holds_alternative<client::NoRow>(reply)) {
        return kExitSuccess;
      }
      break;
    case Format::kGrid:
      break;
  }
  TableStyle style = tableStyle();
  if (names && display_.headers) style.header = *names;
  std::string text = renderReply(reply, style);
  if (error && look_before_statements_) {
    // At the prompt, the way to open a database is a dot-command.
    if (const std::size_t at = text.rfind(kConnectHint); at != std::string::npos) {
      text.replace(at, kConnectHint.size(), kShellConnectHint);
    }
  }
  write(error ? stderr : out(), text);
  return error ? kExitErrorReply : kExitSuccess;
}

ModeStyle Session::modeStyle() const {
  ModeStyle style;
  style.null_text = display_.null_text.value_or("");
  style.column_separator = display_.column_separator;
  style.row_separator = display_.row_separator;
  style.headers = display_.headers;
  style.widths = display_.widths;
  style.insert_table = display_.insert_table;
  style.for_terminal = outputIsTerminal();
  return style;
}

int Session::printLines(const Exchange& exchange) {
  const client::Rows* rows = rowsOf(exchange.reply);
  // Names and SQL are texts to read, whatever the mode; the raw and JSON ones show the reply.
  const bool for_reading = display_.format == Format::kGrid || display_.format == Format::kMode;
  if (!for_reading || !rows) return print(exchange);
  std::string text;
  for (const client::Row& row : *rows) {
    if (row.empty()) continue;
    if (const auto* value = std::get_if<std::string>(&row[0])) text.append(*value);
    text.append("\n");
  }
  return printText(text);
}

int Session::printText(std::string_view text) {
  if (!outputIsTerminal()) {
    write(out(), text);
    return kExitSuccess;
  }
  // Line by line, so that the SQL of a schema keeps its lines at a terminal too.
  std::string shown;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    shown.append(show(text.substr(0, end)).text).append("\n");
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  write(out(), shown);
  return kExitSuccess;
}

int Session::printPlain(std::string_view text) {
  write(out(), text);
  return kExitSuccess;
}

TransactionControl Session::transactionOf(std::string_view sql) {
  const std::optional<StatementShape> shape = schema_.shape(sql);
  return shape ? shape->transaction : TransactionControl::kNone;
}

int Session::reportOwnFailure(const client::Failure& failure) {
  if (failure.kind() == client::Failure::Kind::kBadReply &&
      failure.message().starts_with(protocol::kErrorPrefix)) {
    write(stderr, show(failure.message()).text + "\n");
    return kExitErrorReply;
  }
  reportFailure(failure);
  return kExitProblem;
}

void Session::tellAfterFailure(std::string_view request, std::string_view error) {
  const std::optional<protocol::Command> command = protocol::commandOf(request);
  if (!command) return;
  if (*command == protocol::Command::kExecuteScript && error.starts_with(kUnreadableScript)) {
    // Nothing of it ran. A file of that name here is not where the service looks.
    const std::string_view path = fieldOf(request, 1);
    struct stat status {};
    if (error.ends_with(std::string(": ") + std::strerror(ENOENT)) && !path.empty() &&
        ::stat(std::string(path).c_str(), &status) == 0) {
      // In the shell, a file of this host is .read; on the command line, piped.
      reportProblem("the service reads " + show(path).text +
                    " on its own host, relative to its working directory, not here; to run "
                    "the file of this host, " +
                    (in_shell_ ? "read it: .read " : "pipe it: velmora-cli < ") + show(path).text);
    }
    return;
  }
  // A batch refused at its first row ran nothing.
  if (*command == protocol::Command::kExecuteMany && rowOfError(error) == 1) return;
  if (const std::string_view note = leftBehind(*command); !note.empty()) reportProblem(note);
}

int Session::sendAndPrint(std::string_view request, const StatementShape* shape) {
  const Outcome<Exchange> exchanged = exchange(request);
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  const int status = print(*exchanged, shape);
  if (const auto* error = std::get_if<client::ErrorText>(&exchanged->reply)) {
    tellAfterFailure(request, error->text);
  }
  return status;
}

int Session::sendOne(std::string_view request) {
  const int status = sendAndPrint(request);
  // What a raw request changed is not looked into: the next look starts afresh, without taking
  // a Connect sent here for another client's.
  switch (protocol::commandOf(request).value_or(protocol::Command::kInit)) {
    case protocol::Command::kConnect:
    case protocol::Command::kClose:
      database_known_ = false;
      schema_current_ = false;
      break;
    case protocol::Command::kExecuteScript:
    case protocol::Command::kExecuteQuery:
    case protocol::Command::kExecuteMany:
      schema_current_ = false;
      break;
    case protocol::Command::kInit:
      break;
  }
  return status;
}

int Session::sendRaw(const std::vector<std::string>& requests) {
  int status = kExitSuccess;
  for (const std::string& request : requests) {
    const int sent = sendOne(request);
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

std::string Session::standInForCommas(client::Values& values) const {
  if (comma_stand_in_.empty()) return "";
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string& value = values[i];
    if (value.find(comma_stand_in_) != std::string::npos) {
      return "value " + std::to_string(i + 1) + " holds the --comma-as text \"" +
             show(comma_stand_in_).text + "\" already, which the SQL would make a comma";
    }
    for (std::size_t at = value.find(','); at != std::string::npos;
         at = value.find(',', at + comma_stand_in_.size())) {
      value.replace(at, 1, comma_stand_in_);
    }
  }
  return "";
}

int Session::query(std::string_view sql, const Fetch& fetch, client::Values values) {
  if (needsNames() && !loadSchema(kStatementUnsent)) return kExitProblem;
  const std::optional<StatementShape> shape = schema_.shape(sql);
  if (shape) {
    if (const std::string warning = transactionWarning(shape->transaction); !warning.empty()) {
      reportProblem(warning);
    }
  }
  const std::vector<client::Values> given = {values};
  if (const std::string why = standInForCommas(values); !why.empty()) {
    reportProblem(why);
    return kExitProblem;
  }
  const Outcome<std::string> request = client::queryRequest(sql, fetch, values);
  if (!request) {
    reportProblem(request.failure().message() + wayAround(request.failure(), sql, given));
    return kExitProblem;
  }
  return sendAndPrint(*request, shape ? &*shape : nullptr);
}

int Session::statement(std::string_view sql, bool tell_error) {
  if (looks() && !lookAtDatabase(kStatementUnsent)) return kExitProblem;
  const std::optional<StatementShape> shape = schema_.shape(sql);
  if (shape) {
    if (const std::string warning = transactionWarning(shape->transaction); !warning.empty()) {
      reportProblem(warning);
    }
  }
  const Outcome<std::string> request = client::queryRequest(sql, Fetch::all(), {});
  if (!request) {
    reportProblem(request.failure().message() + wayAround(request.failure(), sql, {}));
    return kExitProblem;
  }
  if (display_.eqp) showPlan(sql);
  const bool sql_forms = display_.format == Format::kMode &&
                         (display_.mode == Mode::kQuote || display_.mode == Mode::kInsert);
  std::optional<std::string> typed;
  if (sql_forms && shape) {
    if (const std::optional<std::string> query = typedQuery(sql, *shape)) {
      if (Outcome<std::string> built = client::queryRequest(*query, Fetch::all(), {})) {
        typed = std::move(*built);
      }
    }
  }

  const auto started = std::chrono::steady_clock::now();
  Outcome<Exchange> exchanged = exchange(typed ? *typed : *request);
  // The types were asked for with a statement of velmora-cli's own: where the service refuses
  // that one, the statement itself is sent, and its BLOBs show as base64.
  if (typed && exchanged && client::isError(exchanged->reply)) {
    typed.reset();
    exchanged = exchange(*request);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  int status = kExitErrorReply;
  if (!tell_error && client::isError(exchanged->reply)) {
    // Not told: the caller sends it again another way.
  } else if (client::Rows* rows = std::get_if<client::Rows>(&exchanged->reply); typed && rows) {
    // Each value came with its type: the values go on, and whether each is a BLOB.
    std::vector<std::vector<bool>> blobs;
    for (client::Row& row : *rows) {
      client::Row values;
      std::vector<bool>& blob = blobs.emplace_back();
      for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
        values.push_back(std::move(row[i]));
        blob.push_back(row[i + 1] == client::Value(std::string("blob")));
      }
      row = std::move(values);
    }
    status = print(*exchanged, &*shape, blobs);
  } else {
    status = print(*exchanged, shape ? &*shape : nullptr);
    if (const auto* error = std::get_if<client::ErrorText>(&exchanged->reply)) {
      tellAfterFailure(*request, error->text);
    }
  }
  if (display_.timer) {
    char line[64];
    std::snprintf(line, sizeof line, "Run Time: real %.3f\n", took.count());
    write(out(), line);
  }
  if (display_.changes) showChanges();
  // The look before the next statement sees a change of the main schema by its cookie; one of
  // the temp schema, or an attached database, only here.
  if (!shape || shape->changes_schema) schema_current_ = false;
  return status;
}

std::optional<std::string> Session::typedQuery(std::string_view sql, const StatementShape& shape) {
  if (!shape.read_only || shape.columns.empty() ||
      !(firstSqlWord(sql) == "SELECT" || firstSqlWord(sql) == "VALUES" ||
        firstSqlWord(sql) == "WITH")) {
    return std::nullopt;
  }
  std::string_view body = sql;
  while (!body.empty() && (body.back() == ';' || protocol::isWhiteSpace(body.back()))) {
    body.remove_suffix(1);
  }
  // The names of a CTE's columns are its own, so that columns of the same name stay apart.
  std::string names;
  std::string values;
  for (std::size_t i = 1; i <= shape.columns.size(); ++i) {
    const std::string column = "c" + std::to_string(i);
    names.append(i > 1 ? ", " : "").append(column);
    values.append(i > 1 ? ", " : "").append(column + ", typeof(" + column + ")");
  }
  std::string typed = "WITH velmora_typed(" + names + ") AS (" + std::string(body) + "\n) SELECT " +
                      values + " FROM velmora_typed";
  if (!schema_.shape(typed)) return std::nullopt;
  return typed;
}

void Session::showPlan(std::string_view sql) {
  Outcome<client::Rows> rows = ownQuery("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!rows || rows->empty()) return;
  // Each row: its id, its parent's id (0 at the top), a number of no use here, and its text.
  struct Step {
    std::int64_t id;
    std::int64_t parent;
    std::string text;
  };
  std::vector<Step> steps;
  for (const client::Row& row : *rows) {
    const auto* id = row.size() == 4 ? std::get_if<std::int64_t>(&row[0]) : nullptr;
    const auto* parent = id ? std::get_if<std::int64_t>(&row[1]) : nullptr;
    const auto* text = parent ? std::get_if<std::string>(&row[3]) : nullptr;
    if (!text) return;
    steps.push_back({*id, *parent, *text});
  }
  std::string plan = "QUERY PLAN\n";
  // As the sqlite3 shell draws it: each step under its parent, the last of a level after "`--".
  std::function<void(std::int64_t, const std::string&, int)> level =
      [&](std::int64_t parent, const std::string& prefix, int depth) {
        std::vector<const Step*> children;
        for (const Step& step : steps) {
          if (step.parent == parent) children.push_back(&step);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
          const bool last = i + 1 == children.size();
          plan += prefix + (last ? "`--" : "|--") + children[i]->text + "\n";
          // A step is its own parent in no plan SQLite makes; the depth bounds one anyway.
          if (depth < 64) level(children[i]->id, prefix + (last ? "   " : "|  "), depth + 1);
        }
      };
  level(0, "", 0);
  printText(plan);
}

void Session::showChanges() {
  Outcome<client::Rows> rows = ownQuery("SELECT changes(), total_changes()");
  if (!rows || rows->size() != 1 || rows->front().size() != 2) return;
  const auto* changes = std::get_if<std::int64_t>(&rows->front()[0]);
  const auto* total = std::get_if<std::int64_t>(&rows->front()[1]);
  if (!changes || !total) return;
  write(out(), "changes: " + std::to_string(*changes) +
                   "   total_changes: " + std::to_string(*total) + "\n");
}

int Session::connect(std::string_view name, bool quiet) {
  std::string stem(name);
  if (name.ends_with(protocol::kDatabaseSuffix)) {
    stem.resize(name.size() - protocol::kDatabaseSuffix.size());
    if (stem.empty() || stem.back() == '/') {
      reportProblem("\"" + show(name).text + "\" leaves no name once its " +
                    std::string(protocol::kDatabaseSuffix) +
                    " is taken off, and the service appends " +
                    std::string(protocol::kDatabaseSuffix) + " to every name");
      return kExitProblem;
    }
    reportProblem("the service appends " + std::string(protocol::kDatabaseSuffix) +
                  " to every name: " + show(name).text + " is opened as connect " +
                  show(stem).text);
  }
  const Outcome<std::string> request = client::connectRequest(stem);
  if (!request) {
    reportProblem(request.failure().message());
    return kExitProblem;
  }
  const Outcome<Exchange> exchanged = exchange(*request);
  if (!exchanged) {
    database_known_ = false;
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  const bool done = std::holds_alternative<client::Success>(exchanged->reply);
  const int status = quiet && done ? kExitSuccess : print(*exchanged);
  database_known_ = false;
  schema_current_ = false;
  if (status != kExitSuccess) return status;
  Outcome<Sighting> seen = sight();
  if (!seen) {
    reportLookFailure(seen.failure(), show(stem).text + std::string(protocol::kDatabaseSuffix) +
                                          " was opened all the same");
    return kExitProblem;
  }
  database_ = std::move(seen->database);
  database_known_ = true;
  if (database_) {
    database_->label = stem;
    if (seen->pages == 0) {
      reportProblem(show(stem).text + std::string(protocol::kDatabaseSuffix) +
                    " is new and empty; if you meant a database that exists, check its name "
                    "(relative to the service's working directory)");
    }
  }
  return status;
}

int Session::close() {
  const int status = sendAndPrint(client::closeRequest());
  if (status == kExitSuccess) {
    database_.reset();
    database_known_ = true;
  } else {
    database_known_ = false;
  }
  schema_current_ = false;
  return status;
}

int Session::script(std::string_view path) {
  const int status = sendBuilt(client::scriptRequest(path));
  schema_current_ = false;
  return status;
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
    reportProblem(endpoint() + " answered " + show(exchanged->json).text +
                  ", not the status text of the service");
    return kExitProblem;
  }
  return print(*exchanged);
}

void Session::greet(std::FILE* to) {
  const Outcome<Exchange> exchanged = exchange(client::initRequest());
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return;
  }
  const auto* text = std::get_if<client::Text>(&exchanged->reply);
  std::string line =
      "velmora-cli: " + endpoint() + " answers " + show(text ? text->text : exchanged->json).text;
  if (text && text->text == protocol::kStatusText) {
    if (lookAtDatabase()) {
      line += database_ ? "; the database open, for every client, is " + show(database_->file).text
                        : "; no database is open: " + std::string(kShellConnectHint);
    }
  } else {
    line += ", not the status text of the service";
  }
  write(to, line + "; .help lists the commands\n");
}

int Session::batchFromCsv(std::string_view sql, const std::string& path, bool header) {
  const std::string place = path == "-" ? std::string(kStandardInputName) : path;
  std::string text;
  if (const std::string why = readLocalFile(path, text); !why.empty()) {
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
  csv.lines.erase(csv.lines.begin(), csv.lines.begin() + static_cast<std::ptrdiff_t>(first_row));
  if (csv.rows.empty()) {
    reportProblemAt(place, header ? "no rows after the header" : "no rows");
    return kExitProblem;
  }
  const auto at = [&](std::size_t row) { return place + ":" + std::to_string(csv.lines[row]); };
  const std::vector<client::Values> given = csv.rows;
  for (std::size_t r = 0; r < csv.rows.size(); ++r) {
    if (const std::string why = standInForCommas(csv.rows[r]); !why.empty()) {
      reportProblemAt(at(r), why);
      return kExitProblem;
    }
  }
  const Outcome<std::string> request = client::batchRequest(sql, csv.rows);
  if (!request) {
    // To whoever wrote the file, the line on which a refused row starts says more than its
    // number.
    const auto& refusal = request.failure().refusal();
    const std::string way = wayAround(request.failure(), sql, given);
    if (refusal && refusal->position && refusal->position->row >= 1 &&
        refusal->position->row <= csv.rows.size()) {
      protocol::Position within_row = *refusal->position;
      within_row.row = 0;
      reportProblemAt(at(refusal->position->row - 1),
                      protocol::describe(within_row) + " " + refusal->reason + way);
    } else {
      reportProblem(request.failure().message() + way);
    }
    return kExitProblem;
  }

  // Whatever SQLite can tell before the rows are sent is told here, so that the batch does not
  // stop half-way, its first rows pending, for a reason that could have been seen.
  const std::string_view unsent = "no row of the batch was sent";
  if (looks() ? !lookAtDatabase(unsent) : !schema_current_ && !loadSchema(unsent)) {
    return kExitProblem;
  }
  const std::optional<StatementShape> shape = schema_.shape(sql);
  if (shape && !shape->columns.empty()) {
    reportProblem("the SQL of a batch must return no rows, and this one returns " +
                  std::to_string(shape->columns.size()) +
                  (shape->columns.size() == 1 ? " column" : " columns") + "; nothing was sent");
    return kExitProblem;
  }
  if (shape) {
    const auto placeholders = static_cast<std::size_t>(shape->parameters);
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
      const std::size_t count = csv.rows[r].size();
      if (count != placeholders) {
        reportProblemAt(at(r), std::to_string(count) + (count == 1 ? " value" : " values") +
                                   " for the " + std::to_string(placeholders) +
                                   (placeholders == 1 ? " placeholder" : " placeholders") +
                                   " of the SQL; nothing was sent");
        return kExitProblem;
      }
    }
  }

  const Outcome<Exchange> exchanged = exchange(*request);
  if (!exchanged) {
    reportFailure(exchanged.failure());
    return kExitProblem;
  }
  const int status = print(*exchanged);
  if (const auto* error = std::get_if<client::ErrorText>(&exchanged->reply)) {
    if (const std::size_t row = rowOfError(error->text); row >= 1 && row <= csv.rows.size()) {
      reportProblemAt(at(row - 1),
                      "the batch failed at this record, its row " + std::to_string(row));
    }
    // Refused as the copy refused it: the statement never ran.
    if (shape || error->text != schema_.whyNone()) tellAfterFailure(*request, error->text);
  }
  if (!shape || shape->changes_schema) schema_current_ = false;
  return status;
}

int Session::backup(std::string_view destination) {
  // connect opens only names that end in .db: a copy named otherwise could never be opened.
  std::string file(destination);
  if (!file.ends_with(protocol::kDatabaseSuffix)) file += protocol::kDatabaseSuffix;
  const std::string schema(kBackupSchema);
  const client::Values where = {file};
  const bool json = display_.format == Format::kReceived;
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
    if (!copied) {
      reportProblem("the copy at " + show(file).text +
                    " may be incomplete, or may still be in the making");
    } else if (const std::string& error = std::get<client::ErrorText>(copied->reply).text;
               error == "Error: output file already exists") {
      // SQLite's error names no file.
      reportProblem(show(file).text +
                    " exists already on the service's host, and a backup never replaces a "
                    "file: give another name");
    } else if (error.starts_with(kClusterRefusesVacuum)) {
      // The copy is the node's own command's to make, on a host of the cluster: only the node
      // knows its engine's address, which this client never sees.
      Outcome<Sighting> seen = sight();
      const std::string name =
          seen && seen->database ? show(seen->database->label).text : std::string("NAME");
      reportProblem(
          "a node of a cluster makes no copy with VACUUM INTO; on the host of a node, "
          "run velmora-node dump --raft HOST:PORT --credentials DIR " +
          name + " " + show(file).text +
          ", HOST:PORT being that node's --raft address and DIR its --credentials: it writes a "
          "consistent copy there");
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
    reportProblem("the copy at " + show(file).text + " was made but not checked");
    return status;
  }
  if (const int status = failed(checked); status != kExitSuccess) {
    reportProblem("the copy at " + show(file).text + " was made but not checked");
    return status;
  }
  const client::Rows* rows = rowsOf(checked->reply);
  const bool ok = rows && rows->size() == 1 && rows->front().size() == 1 &&
                  rows->front().front() == client::Value(std::string("ok"));
  if (!ok) {
    reportProblem("the copy at " + show(file).text + " fails its integrity check:");
    if (!json) write(stderr, renderReply(checked->reply, tableStyle()));
    return kExitErrorReply;
  }
  const int status = !detached                          ? kExitProblem
                     : client::isError(detached->reply) ? kExitErrorReply
                                                        : kExitSuccess;
  if (!json) {
    write(out(),
          "copied to " + show(file).text + " on the service's host; its integrity check: ok\n");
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

int Session::indexes(std::optional<std::string> pattern) {
  // The pattern is bound once for each schema: values are bound in order, one a placeholder.
  std::string where = "type = 'index'";
  client::Values values;
  if (pattern) {
    where += " AND tbl_name LIKE ?";
    values = {*pattern, *pattern};
  }
  const std::string sql = "SELECT name FROM sqlite_schema WHERE " + where +
                          " UNION ALL SELECT name FROM sqlite_temp_schema WHERE " + where +
                          " ORDER BY 1";
  return sendForLines(client::queryRequest(sql, Fetch::all(), values));
}

int Session::databases() {
  return sendForLines(client::queryRequest(
      "SELECT name || ': ' || iif(file = '', '(no file)', file) FROM pragma_database_list "
      "WHERE name <> 'temp' OR EXISTS (SELECT 1 FROM sqlite_temp_schema) ORDER BY seq",
      Fetch::all(), {}));
}

}  // namespace velmora::cli
