// The local platform's records: JSON documents kept in memory, per project and collection, each
// with a text "id". Queries take the platform's document-style query options ("filter",
// "project", "sort", "skip", "limit").
//
//   Records db;
//   db.Load(seed);                                      // the seed file's projects
//   auto [rows, total] = db.Query("default", "user", query);
//
// Every method takes the one lock. A collection keeps its documents in insertion order with an
// index by id, so a look-up or a write costs the same however much is stored; a query copies only
// the page it answers. The operation logs keep the latest kKeptLogs of each project.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace localplatform {

using Json = nlohmann::json;

// Whether doc matches the filter: each key names a member (dots reach into objects) that must
// equal the value; an array value, {"$in": [...]} and {"$nin": [...]} test membership, {"$ne": v}
// inequality, {"$exists": bool} presence; "$and" and "$or" take lists of filters.
bool Matches(const Json& doc, const Json& filter);

class Records {
 public:
  // What the "log" collection of a project keeps: the latest entries, the oldest dropped first.
  static constexpr std::size_t kKeptLogs = 10000;

  // The projects of a seed document: {"projects": [{"id", "name", "users": [...], "tables":
  // [{..., "records": [...]}]}]}. A table's records become the collection "data/<table id>".
  // Throws std::invalid_argument naming what is wrong.
  void Load(const Json& seed);

  // The matching documents after skip and limit, with the count of all matching ones.
  std::pair<std::vector<Json>, std::int64_t> Query(const std::string& project, const std::string& collection,
                                                   const Json& query) const;
  std::optional<Json> Get(const std::string& project, const std::string& collection, const std::string& id) const;
  // Stores doc (an object) under its id, a new object id when it has none; returns the stored
  // document. Throws std::invalid_argument for a non-object or an id that is taken.
  Json Create(const std::string& project, const std::string& collection, Json doc);
  // Merges patch into the stored document (replace: puts doc in its place, keeping the id);
  // nothing when the id is unknown.
  std::optional<Json> Update(const std::string& project, const std::string& collection, const std::string& id,
                             const Json& patch);
  std::optional<Json> Replace(const std::string& project, const std::string& collection, const std::string& id,
                              Json doc);
  bool Delete(const std::string& project, const std::string& collection, const std::string& id);
  // By a filter; the number of documents changed or deleted.
  std::int64_t UpdateMany(const std::string& project, const std::string& collection, const Json& filter,
                          const Json& patch);
  std::int64_t DeleteMany(const std::string& project, const std::string& collection, const Json& filter);

  bool HasProject(const std::string& project) const;
  // The projects' own records (id, name, ...), in seed order.
  std::vector<Json> Projects() const;

 private:
  struct Collection {
    std::list<Json> docs;  // insertion order
    std::unordered_map<std::string, std::list<Json>::iterator> byId;
    std::size_t cap = 0;  // 0: unbounded

    Json* Get(const std::string& id);
    // Throws std::invalid_argument when the id is taken.
    Json& Add(Json doc);
    void Remove(std::list<Json>::iterator it);
  };
  Collection* Find(const std::string& project, const std::string& collection);
  const Collection* Find(const std::string& project, const std::string& collection) const;
  Collection& Open(const std::string& project, const std::string& collection);

  mutable std::mutex mu_;
  std::vector<Json> projects_;
  std::map<std::string, std::map<std::string, Collection>> data_;  // project -> collection -> documents
};

}  // namespace localplatform
