#include "protocol/sql_text.h"

#include <algorithm>

namespace velmora::protocol {

std::size_t pastSpaceAndComments(std::string_view sql, std::size_t at) {
  for (;;) {
    // SQLite's own white space: no locale decides it.
    while (at < sql.size() &&
           std::string_view(" \t\n\f\r").find(sql[at]) != std::string_view::npos) {
      ++at;
    }
    if (sql.substr(at, 2) == "--") {
      const std::size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      const std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      return std::min(at, sql.size());
    }
  }
}

}  // namespace velmora::protocol
