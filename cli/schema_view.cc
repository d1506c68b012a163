#include "cli/schema_view.h"

#include <cstdint>

namespace velmora::cli {
namespace {

// Attaching or detaching a database changes what a name may refer to, as a new table does.
bool changesSchema(int action) {
  return schema::changesSchemaObject(action) || action == SQLITE_ATTACH || action == SQLITE_DETACH;
}

// The authorizer names the operation of SQLITE_TRANSACTION and SQLITE_SAVEPOINT in its first
// argument: "BEGIN", "COMMIT" (END too) or "ROLLBACK"; "BEGIN", "RELEASE" or "ROLLBACK".
TransactionControl controlOf(const schema::Access& access) {
  if (access.action == SQLITE_TRANSACTION) {
    if (access.first == "BEGIN") return TransactionControl::kBegin;
    if (access.first == "COMMIT") return TransactionControl::kCommit;
    if (access.first == "ROLLBACK") return TransactionControl::kRollback;
  } else if (access.action == SQLITE_SAVEPOINT) {
    if (access.first == "BEGIN") return TransactionControl::kSavepoint;
    if (access.first == "RELEASE") return TransactionControl::kRelease;
    if (access.first == "ROLLBACK") return TransactionControl::kRollback;
  }
  return TransactionControl::kNone;
}

}  // namespace

SchemaView::SchemaView() { clear(); }

void SchemaView::clear() {
  Expected<schema::SchemaCopy> made = schema::SchemaCopy::make();
  // Without memory for an empty database, nothing can be told: every shape is unknown.
  if (made) {
    copy_.emplace(std::move(*made));
  } else {
    copy_.reset();
  }
}

void SchemaView::load(const client::Rows& rows) {
  std::vector<schema::SchemaObject> objects;
  for (const client::Row& row : rows) {
    const auto* temporary = row.size() == 4 ? std::get_if<std::int64_t>(&row[0]) : nullptr;
    const auto* type = temporary ? std::get_if<std::string>(&row[1]) : nullptr;
    const auto* name = type ? std::get_if<std::string>(&row[2]) : nullptr;
    const auto* sql = name ? std::get_if<std::string>(&row[3]) : nullptr;
    if (!sql) {
      clear();
      return;
    }
    objects.push_back({*temporary != 0, *type, *name, *sql});
  }
  if (!copy_ || copy_->load(objects).isError()) clear();
}

std::optional<StatementShape> SchemaView::shape(std::string_view sql) {
  why_none_.clear();
  if (!copy_) return std::nullopt;
  Expected<schema::PreparedStatement> prepared = copy_->prepare(sql);
  if (!prepared) {
    why_none_ = std::move(prepared).error().text();
    return std::nullopt;
  }
  StatementShape shape;
  for (int i = 0; i < prepared->columns(); ++i) shape.columns.push_back(prepared->columnName(i));
  shape.parameters = prepared->parameters();
  shape.read_only = prepared->readOnly();
  for (const schema::Access& access : prepared->accesses()) {
    if (const TransactionControl control = controlOf(access);
        control != TransactionControl::kNone) {
      shape.transaction = control;
    }
    shape.changes_schema |= changesSchema(access.action);
  }
  return shape;
}

}  // namespace velmora::cli
