// What is read of SQL text here rather than by SQLite: where a statement's tail holds nothing
// more, and a statement's first keyword.
#ifndef VELMORA_DATABASE_SQL_TEXT_H_
#define VELMORA_DATABASE_SQL_TEXT_H_

#include <span>
#include <string_view>

#include "velmora/protocol.h"

namespace velmora {

// True when `text` holds only white space and SQL comments ("--" to the end of the line,
// "/* */", an unterminated "/*" running to the end).
bool isSpaceAndComments(std::string_view text);

// True when the first keyword of `sql` is one of `keywords` (written in upper case) in any
// letter case. Only spaces, tabs, CRs and LFs are skipped before it: a form feed, like a comment
// or anything else, means the text has no first keyword.
bool firstKeywordIsOneOf(std::string_view sql, std::span<const std::string_view> keywords);

// True when the first keyword of `sql` is INSERT, UPDATE, DELETE or REPLACE: the statements
// that get an implicit BEGIN.
bool isChangeStatement(std::string_view sql);

}  // namespace velmora

#endif  // VELMORA_DATABASE_SQL_TEXT_H_
