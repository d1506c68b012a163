#include "cli/session.h"

#include <editline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/csv.h"
#include "cli/render.h"
#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Reads the whole file at `path` into `text`, or gives the reason it cannot.
std::string readFile(const std::string& path, std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::strerror(errno);
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
  if (std::ferror(file.get())) return std::strerror(errno);
  return "";
}

// To whoever wrote the file, the line on which a refused row starts says more than its number.
void reportRefusal(const std::string& path, const CsvRows& csv, std::size_t first_row,
                   const client::Failure& failure) {
  const auto& refusal = failure.refusal();
  if (refusal && refusal->position && refusal->position->row >= 1) {
    const std::size_t record = first_row + refusal->position->row - 1;
    if (record < csv.lines.size()) {
      protocol::Position within_row = *refusal->position;
      within_row.row = 0;
      reportProblemAt(path + ":" + std::to_string(csv.lines[record]),
                      protocol::describe(within_row) + " " + refusal->reason);
      return;
    }
  }
  // About the SQL, not the file.
  reportProblem(failure.message());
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

Session::Session(Options options, Format format) : client_(std::move(options)), format_(format) {}

Outcome<Session::Exchange> Session::exchange(std::string_view request) {
  Outcome<std::string> json = client_.send(request);
  if (!json) return json.failure();
  Outcome<Reply> reply = client::parseReply(*json);
  if (!reply) return reply.failure();
  return Exchange{std::move(*json), std::move(*reply)};
}

int Session::print(const Exchange& exchange) {
  const bool error = client::isError(exchange.reply);
  if (format_ == Format::kJson) {
    write(stdout, exchange.json + "\n");
  } else {
    write(error ? stderr : stdout, renderReply(exchange.reply));
  }
  return error ? kExitErrorReply : kExitSuccess;
}

int Session::sendAndPrint(std::string_view request) {
  const Outcome<Exchange> exchanged = exchange(request);
  if (!exchanged) {
    reportProblem(exchanged.failure().message());
    return kExitProblem;
  }
  return print(*exchanged);
}

int Session::sendRaw(const std::vector<std::string>& requests) {
  int status = kExitSuccess;
  for (const std::string& request : requests) {
    const int sent = sendAndPrint(request);
    if (sent == kExitProblem) return sent;
    status = std::max(status, sent);
  }
  return status;
}

int Session::sendLines(std::FILE* in) {
  // getline(3), not a stream's: a line may hold NUL bytes, sent as they are.
  struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } buffer;
  int status = kExitSuccess;
  ssize_t length;
  while ((length = ::getline(&buffer.data, &buffer.capacity, in)) >= 0) {
    std::string_view line(buffer.data, static_cast<std::size_t>(length));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const int sent = sendAndPrint(line);
    if (sent == kExitProblem) return sent;
    status = std::max(status, sent);
  }
  return status;
}

int Session::prompt() {
  // With the replies going to a file, the prompt goes to standard error, so that the file holds
  // nothing but replies.
  if (!isatty(STDOUT_FILENO)) rl_outstream = stderr;
  rl_readline_name = "velmora-cli";
  // A tab is part of a request, and there is nothing to complete.
  rl_bind_key('\t', rl_insert);
  using_history();
  int status = kExitSuccess;
  for (;;) {
    std::unique_ptr<char, void (*)(void*)> line(readline("velmora> "), &std::free);
    if (!line) break;
    const std::string_view request(line.get());
    if (request.empty()) continue;
    add_history(line.get());
    const int sent = sendAndPrint(request);
    if (sent == kExitProblem) return sent;
    status = std::max(status, sent);
  }
  // Ctrl-D leaves the cursor just after the prompt.
  write(rl_outstream ? rl_outstream : stdout, "\n");
  return status;
}

int Session::sendBuilt(const Outcome<std::string>& request) {
  if (!request) {
    reportProblem(request.failure().message());
    return kExitProblem;
  }
  return sendAndPrint(*request);
}

int Session::ping() {
  const Outcome<Exchange> exchanged = exchange(client::initRequest());
  if (!exchanged) {
    reportProblem(exchanged.failure().message());
    return kExitProblem;
  }
  const auto* text = std::get_if<client::Text>(&exchanged->reply);
  if (!client::isError(exchanged->reply) && !(text && text->text == protocol::kStatusText)) {
    // Whatever answered there may not be the service: its text is not let loose on a terminal.
    reportProblem(client_.options().endpoint + " answered " + show(exchanged->json).text +
                  ", not the status text of the service");
    return kExitProblem;
  }
  return print(*exchanged);
}

int Session::batchFromCsv(std::string_view sql, const std::string& path, bool header) {
  std::string text;
  if (const std::string why = readFile(path, text); !why.empty()) {
    reportProblemAt(path, why);
    return kExitProblem;
  }
  std::variant<CsvRows, CsvError> read = readCsv(text);
  if (const auto* error = std::get_if<CsvError>(&read)) {
    reportProblemAt(path + ":" + std::to_string(error->line), error->message);
    return kExitProblem;
  }
  CsvRows& csv = std::get<CsvRows>(read);
  const std::size_t first_row = header && !csv.rows.empty() ? 1 : 0;
  csv.rows.erase(csv.rows.begin(), csv.rows.begin() + static_cast<std::ptrdiff_t>(first_row));
  if (csv.rows.empty()) {
    reportProblemAt(path, header ? "no rows after the header" : "no rows");
    return kExitProblem;
  }
  const Outcome<std::string> request = client::batchRequest(sql, csv.rows);
  if (!request) {
    reportRefusal(path, csv, first_row, request.failure());
    return kExitProblem;
  }
  return sendAndPrint(*request);
}

}  // namespace velmora::cli
