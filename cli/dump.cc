// .dump: SQL that makes the open database again, read through the service with ordinary
// queries. Every value is written by SQLite's own quote(), so that a dump reads back to the same
// types and bytes: a reply could not tell a BLOB from the text of its base64.
#include <cstdint>

#include "cli/modes.h"
#include "cli/session.h"

namespace velmora::cli {
namespace {

// The objects to dump, in the order they were made. Indexes, triggers and views come after
// every table's rows, so that loading the rows fires no trigger and fills no index twice.
// pragma_table_list tells virtual tables and their shadow tables from ordinary ones.
constexpr std::string_view kObjectsQuery =
    "SELECT s.type, s.name, s.sql, coalesce(l.type, '') FROM sqlite_schema AS s "
    "LEFT JOIN pragma_table_list AS l ON l.schema = 'main' AND l.name = s.name "
    "WHERE s.sql IS NOT NULL";

std::string textAt(const client::Row& row, std::size_t i) {
  const auto* text = i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
  return text ? *text : std::string();
}

// quote() writes an infinite REAL as Inf, which SQL would read as a name.
std::string literal(const client::Value& value) {
  const std::string text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                                                                      : std::string("NULL");
  if (text == "Inf") return "1e999";
  if (text == "-Inf") return "-1e999";
  return text;
}

}  // namespace

int Session::dump(std::optional<std::string> table) {
  std::string sql(kObjectsQuery);
  client::Values values;
  if (table) {
    // As .schema: SQLite's names are alike whatever the case of their ASCII letters.
    sql += " AND lower(s.tbl_name) = lower(?)";
    values.push_back(std::move(*table));
  }
  sql += " ORDER BY s.rowid";
  Outcome<client::Rows> objects = ownQuery(sql, values);
  if (!objects) return reportOwnFailure(objects.failure());

  std::string text = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n";
  std::string after_rows;
  for (const client::Row& object : *objects) {
    const std::string type = textAt(object, 0);
    const std::string name = textAt(object, 1);
    const std::string create = textAt(object, 2) + ";\n";
    const std::string kind = textAt(object, 3);
    if (type != "table") {
      after_rows += create;
      continue;
    }
    // A virtual table makes its shadow tables itself, and its rows live in them.
    if (kind == "shadow") continue;
    if (kind == "virtual") {
      text += create + "-- the rows of the virtual table " + name + " are not dumped\n";
      continue;
    }
    if (name == "sqlite_sequence") {
      text += "DELETE FROM sqlite_sequence;\n";
    } else if (name.starts_with("sqlite_stat")) {
      text += "ANALYZE sqlite_schema;\n";
    } else if (name.starts_with("sqlite_")) {
      continue;
    } else {
      text += create;
    }
    Outcome<client::Rows> columns = ownQuery("SELECT name FROM pragma_table_info(?)", {name});
    if (!columns) return reportOwnFailure(columns.failure());
    std::string names;
    std::string quoted;
    for (const client::Row& column : *columns) {
      const std::string column_name = textAt(column, 0);
      names.append(names.empty() ? "" : ",").append(nameInSql(column_name));
      quoted.append(quoted.empty() ? "quote(" : ", quote(").append(quotedName(column_name)) += ')';
    }
    if (quoted.empty()) continue;
    Outcome<client::Rows> rows = ownQuery("SELECT " + quoted + " FROM " + quotedName(name));
    if (!rows) return reportOwnFailure(rows.failure());
    const std::string insert = "INSERT INTO " + nameInSql(name) + "(" + names + ") VALUES(";
    for (const client::Row& row : *rows) {
      text += insert;
      for (std::size_t i = 0; i < row.size(); ++i)
        text.append(i > 0 ? "," : "").append(literal(row[i]));
      text += ");\n";
    }
  }
  text += after_rows + "COMMIT;\n";
  return printText(text);
}

}  // namespace velmora::cli
