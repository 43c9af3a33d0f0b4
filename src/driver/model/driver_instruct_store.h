// What the stores of instruction records, status reports and driver events share: the record
// operations on one table, and the reading of a list filter's "time" operator texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"
#include "kit/util/ids/ids.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::model {

using kit::contextx::Context;

// Each text value of an operator object under "time" read as a local "2006-01-02 15:04:05" and
// replaced by that time; other values and a "time" that is no object stay. Throws
// kit::timex::ParseError for an unreadable text.
void ReadTimeFilter(gormdb::Map& filter);

// The record operations of one table of rows of type Row (a struct with an ID text).
template <class Row>
class RowStore {
 public:
  RowStore(std::shared_ptr<gormdb::Client> db, std::int64_t emptyCode)
      : DB(std::move(db)), table_(Row::TableName()), emptyCode_(emptyCode) {}

  // No row: emptyCode "数据为空"; a row without id gets a new object id (written into the row).
  // Concurrent creates share their commits (SaveAll).
  void Create(const Context& ctx, const std::string& project, Row* row) const {
    const gormdb::Insertion one = Insertion(row);
    DB->SaveAll(ctx, project, std::span(&one, 1));
  }
  // The insertion of the row for SaveAll; a row without id gets a new object id first.
  gormdb::Insertion Insertion(Row* row) const {
    if (row == nullptr) throw kit::errors::New400Response(emptyCode_, "数据为空");
    if (row->ID.empty()) row->ID = kit::ids::NewObjectID();
    return gormdb::Insertion{table_, row};
  }
  // The row keeps its own id, so a body with another id than the path changes nothing.
  std::int64_t UpdateKeepingID(const Context& ctx, const std::string& project, const std::string& id,
                               Row& row) const {
    return DB->UpdateByID(ctx, project, table_, id, &row);
  }
  std::int64_t UpdateAtID(const Context& ctx, const std::string& project, const std::string& id, Row& row) const {
    row.ID = id;
    return DB->UpdateByID(ctx, project, table_, id, &row);
  }
  std::int64_t Replace(const Context& ctx, const std::string& project, const std::string& id, Row& row) const {
    row.ID = id;
    return DB->ReplaceByID(ctx, project, table_, id, &row);
  }
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const {
    DB->DeleteByID(ctx, project, table_, id);
  }
  // A row without id when none has that id.
  Row Get(const Context& ctx, const std::string& project, const std::string& id) const {
    Row row;
    DB->FindByID(ctx, project, table_, id, &row);
    return row;
  }
  std::pair<std::int64_t, std::vector<Row>> Find(const Context& ctx, const std::string& project,
                                                 const std::string& table, const gormdb::QueryOption& query) const {
    std::vector<Row> rows;
    std::int64_t count = DB->FindFilter(ctx, project, table, query, &rows);
    return {count, std::move(rows)};
  }
  std::pair<std::int64_t, std::vector<Row>> Find(const Context& ctx, const std::string& project,
                                                 const gormdb::QueryOption& query) const {
    return Find(ctx, project, table_, query);
  }

  const std::shared_ptr<gormdb::Client> DB;

 private:
  std::string table_;
  std::int64_t emptyCode_;
};

}  // namespace drvsvc::model
