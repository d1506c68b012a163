#include "cli/csv.h"

#include <csv.h>

#include <new>

namespace velmora::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the parser's callbacks build. They are called from C, so nothing may be thrown through
// them: running out of memory is noted instead.
struct Reader {
  CsvRows out;
  Values record;
  // Whether a record has begun and not yet ended, and the line it began on.
  bool open = false;
  std::size_t start = 0;
  bool out_of_memory = false;
};

void onValue(void* data, std::size_t size, void* state) {
  Reader& reader = *static_cast<Reader*>(state);
  try {
    // The parser's buffer may be null for an empty value before anything was ever stored.
    reader.record.emplace_back(size > 0 ? std::string(static_cast<const char*>(data), size)
                                        : std::string());
  } catch (const std::bad_alloc&) {
    reader.out_of_memory = true;
  }
}

void onRecordEnd(int, void* state) {
  Reader& reader = *static_cast<Reader*>(state);
  try {
    reader.out.rows.push_back(std::move(reader.record));
    reader.out.lines.push_back(reader.start);
  } catch (const std::bad_alloc&) {
    reader.out_of_memory = true;
  }
  reader.record.clear();
  reader.open = false;
}

// RFC 4180 keeps spaces around an unquoted value; the parser would otherwise drop them.
int noSpaces(unsigned char) { return 0; }

class Parser {
 public:
  Parser() { ready_ = csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) == 0; }
  ~Parser() {
    if (ready_) csv_free(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  csv_parser* get() { return &parser_; }

 private:
  csv_parser parser_;
  bool ready_ = false;
};

std::string failureText(int error) {
  switch (error) {
    case CSV_EPARSE:
      return "not valid CSV: a '\"' may only open a value, end it (before a ',' or the end of "
             "the line), or stand doubled inside a quoted value";
    case CSV_ENOMEM:
      return "out of memory";
    default:
      return csv_strerror(error);
  }
}

}  // namespace

std::variant<CsvRows, CsvError> readCsv(std::string_view text, char separator) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Parser parser;
  if (!parser.ready()) return CsvError{0, "out of memory"};
  csv_set_space_func(parser.get(), noSpaces);
  csv_set_delim(parser.get(), static_cast<unsigned char>(separator));
  Reader reader;

  // Fed one line at a time, so that the line a record starts on is known: a record can start
  // only at the beginning of a line, since a line break outside quotes always ends one.
  std::size_t line = 1;
  for (std::size_t begin = 0; begin < text.size(); ++line) {
    std::size_t end = text.find_first_of("\r\n", begin);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = next = text.size();
    } else {
      next = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    if (!reader.open && end > begin) {
      reader.open = true;
      reader.start = line;
    }
    const std::size_t length = next - begin;
    const std::size_t parsed =
        csv_parse(parser.get(), text.data() + begin, length, onValue, onRecordEnd, &reader);
    if (reader.out_of_memory) return CsvError{line, "out of memory"};
    if (parsed != length) return CsvError{line, failureText(csv_error(parser.get()))};
    begin = next;
  }
  const bool finished = csv_fini(parser.get(), onValue, onRecordEnd, &reader) == 0;
  if (reader.out_of_memory) return CsvError{reader.start, "out of memory"};
  if (!finished || csv_error(parser.get()) == CSV_EPARSE) {
    return CsvError{reader.start, "not valid CSV: a quoted value in this record is never closed"};
  }
  return std::move(reader.out);
}

}  // namespace velmora::cli
