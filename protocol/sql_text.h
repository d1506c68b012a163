// What a client and the cluster's guard both read of SQL text before SQLite does.
#ifndef VELMORA_PROTOCOL_SQL_TEXT_H_
#define VELMORA_PROTOCOL_SQL_TEXT_H_

#include <cstddef>
#include <string_view>

namespace velmora::protocol {

// Where in `sql` the first thing past white space and comments (as SQLite reads them) is, from
// `at` on: sql.size() where there is nothing more. A comment left open runs to the end.
std::size_t pastSpaceAndComments(std::string_view sql, std::size_t at = 0);

}  // namespace velmora::protocol

#endif  // VELMORA_PROTOCOL_SQL_TEXT_H_
