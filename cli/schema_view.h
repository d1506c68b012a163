// What velmora-cli knows of a statement before it sends it. A reply carries rows only, so the
// names of its columns, the placeholders it takes and whether it writes are learned here instead:
// the open database's schema is read through the service with one ordinary request, rebuilt in a
// private in-memory database, and the statement prepared there, never run.
#ifndef VELMORA_CLI_SCHEMA_VIEW_H_
#define VELMORA_CLI_SCHEMA_VIEW_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_copy.h"
#include "velmora/reply.h"

namespace velmora::cli {

// The statements of transaction control, none of which outlives its request on the service.
enum class TransactionControl { kNone, kBegin, kCommit, kRollback, kSavepoint, kRelease };

struct StatementShape {
  // As sqlite3_column_name gives them; none for a statement that returns no rows.
  std::vector<std::string> columns;
  int parameters = 0;
  bool read_only = true;
  TransactionControl transaction = TransactionControl::kNone;
  // Whether it makes, drops or alters a schema object, or attaches or detaches a database: once
  // it has run, the copy no longer matches.
  bool changes_schema = false;
};

class SchemaView {
 public:
  // An empty schema, on which whatever names no table still prepares (BEGIN, SELECT 1).
  SchemaView();

  // Replaces the schema with the objects listed by `rows`, the reply to schema::kSchemaQuery.
  // Rows of another form leave the schema empty.
  void load(const client::Rows& rows);
  void clear();

  // What SQLite makes of `sql` on the copy, or none where it cannot prepare here: a virtual
  // table's module this build lacks, a schema attached on the service, a copy out of date, or
  // SQL the service too will refuse. None is "cannot tell", never the database's answer.
  std::optional<StatementShape> shape(std::string_view sql);
  // Why the last shape() gave none, in the service's words ("Error: no such table: t").
  const std::string& whyNone() const { return why_none_; }

 private:
  std::optional<schema::SchemaCopy> copy_;
  std::string why_none_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SCHEMA_VIEW_H_
