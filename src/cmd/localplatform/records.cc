/*
 * Keeps JSON documents in memory by project and collection, and answers document-style queries and
 * writes over them. Matches evaluates a filter through At (dotted paths), Holds and InList
 * (equality or list membership) and MatchesField (operators). Each Collection pairs an
 * insertion-ordered list with an id index, and a "log" collection drops its oldest entry once past
 * its cap. Load builds the collections from a seed, and Query filters, stable-sorts, pages and
 * projects. Public methods take mu_; Find, Open and the Collection methods expect it already held.
 */
#include "localplatform/records.h"

#include <algorithm>
#include <stdexcept>

#include "kit/util/ids/ids.h"

namespace localplatform {
namespace {

// The member at a dotted path, or null when it is absent.
const Json* At(const Json& doc, const std::string& path) {
  // Walks one segment per dot, e.g. "a.b" on {"a":{"b":1}} gives 1, while "a.b.c" stops at 1,
  // which is no object, and gives null.
  const Json* cur = &doc;
  size_t from = 0;
  while (true) {
    if (!cur->is_object()) return nullptr;
    size_t dot = path.find('.', from);
    auto it = cur->find(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    from = dot + 1;
  }
}

// A value equals a wanted one, or holds it when the value is a list.
bool Holds(const Json* value, const Json& want) {
  // An absent member matches only a wanted null, so {"x": null} selects documents without x.
  if (!value) return want.is_null();
  if (*value == want) return true;
  // A stored list matches when any element equals the wanted value: {"tags":["a","b"]} matches
  // "a".
  if (value->is_array())
    return std::any_of(value->begin(), value->end(), [&](const Json& v) { return v == want; });
  return false;
}

bool InList(const Json* value, const Json& list) {
  // A non-list argument matches nothing, so {"$in": 3} never passes and {"$nin": 3} never
  // excludes.
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& w) { return Holds(value, w); });
}

bool MatchesField(const Json& doc, const std::string& key, const Json& cond) {
  const Json* value = At(doc, key);
  // A bare array condition is read as $in.
  if (cond.is_array()) return InList(value, cond);
  // Only the first key is checked for '$'; otherwise the object is compared whole, as a plain
  // value.
  if (cond.is_object() && !cond.empty() && cond.begin().key().rfind('$', 0) == 0) {
    for (const auto& [op, arg] : cond.items()) {
      if (op == "$in") {
        if (!InList(value, arg)) return false;
      } else if (op == "$nin") {
        if (InList(value, arg)) return false;
      } else if (op == "$ne") {
        if (Holds(value, arg)) return false;
      } else if (op == "$eq") {
        if (!Holds(value, arg)) return false;
      } else if (op == "$exists") {
        // A non-boolean argument counts as true; {"$exists": false} passes only when At found
        // nothing.
        if ((value != nullptr) != (arg.is_boolean() ? arg.get<bool>() : true)) return false;
      } else {
        // An unknown operator fails the whole query instead of being skipped.
        throw std::invalid_argument("unsupported query operator " + op);
      }
    }
    return true;
  }
  return Holds(value, cond);
}

// The document with only the projected members: keys whose value is true or non-zero pick
// members (the id always comes along); when every key is false or zero they are left out.
Json Projected(const Json& doc, const Json& projection) {
  if (!projection.is_object() || projection.empty()) return doc;
  // Booleans count by value and numbers when non-zero; strings, objects and the rest count as
  // true.
  auto truthy = [](const Json& v) { return v.is_boolean() ? v.get<bool>() : !(v.is_number() && v == 0); };
  // One truthy key switches to inclusion, where falsy keys are ignored: {"name":1,"age":0} keeps
  // name and id, while {"age":0} keeps everything but age.
  bool include = std::any_of(projection.begin(), projection.end(), truthy);
  Json out = include ? Json::object() : doc;
  for (const auto& [key, v] : projection.items()) {
    if (include && truthy(v)) {
      // A dotted key is stored flat under the dotted text, so "a.b" yields {"a.b": ...}, not a
      // nested object.
      if (const Json* m = At(doc, key)) out[key] = *m;
    } else if (!include) {
      // Only a top-level member named exactly by the key is removed.
      out.erase(key);
    }
  }
  // The id is added back even when the projection gives it 0.
  if (include && doc.contains("id")) out["id"] = doc["id"];
  return out;
}

// The key of a document in its collection's index.
std::string IdOf(const Json& doc) {
  auto it = doc.find("id");
  if (it == doc.end()) return {};
  // A non-string id is indexed by its JSON text, so id 7 becomes "7"; a missing id becomes the
  // empty key.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool Matches(const Json& doc, const Json& filter) {
  // An absent filter matches every document.
  if (filter.is_null()) return true;
  if (!filter.is_object()) throw std::invalid_argument("a filter must be an object");
  for (const auto& [key, cond] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!cond.is_array()) throw std::invalid_argument(key + " takes a list");
      // An empty list makes $and pass and $or fail, since all_of is true and any_of false on no
      // elements.
      bool any = std::any_of(cond.begin(), cond.end(), [&](const Json& f) { return Matches(doc, f); });
      bool all = std::all_of(cond.begin(), cond.end(), [&](const Json& f) { return Matches(doc, f); });
      if (key == "$and" ? !all : !any) return false;
    } else if (!MatchesField(doc, key, cond)) {
      return false;
    }
  }
  return true;
}

Json* Records::Collection::Get(const std::string& id) {
  auto it = byId.find(id);
  // The pointer stays valid until the document is removed, since list nodes never move.
  return it == byId.end() ? nullptr : &*it->second;
}

Json& Records::Collection::Add(Json doc) {
  std::string id = IdOf(doc);
  // The duplicate check comes before insertion, so a taken id leaves the collection unchanged.
  if (byId.count(id)) throw std::invalid_argument("id " + id + " is taken");
  docs.push_back(std::move(doc));
  byId.emplace(std::move(id), std::prev(docs.end()));
  // With a cap of kKeptLogs, adding entry 10001 drops the front, the oldest.
  if (cap && docs.size() > cap) Remove(docs.begin());
  return docs.back();
}

void Records::Collection::Remove(std::list<Json>::iterator it) {
  // The index entry goes first, because IdOf reads the document that the erase destroys.
  byId.erase(IdOf(*it));
  docs.erase(it);
}

// A throw partway through keeps whatever earlier projects and documents were already added.
void Records::Load(const Json& seed) {
  if (!seed.is_object() || !seed.contains("projects") || !seed["projects"].is_array())
    throw std::invalid_argument("the seed needs a list \"projects\"");
  std::lock_guard lock(mu_);
  for (const Json& p : seed["projects"]) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string() || p["id"].get<std::string>().empty())
      throw std::invalid_argument("every project of the seed needs a text \"id\"");
    const std::string id = p["id"];
    Json own = p;
    for (const auto& [key, value] : p.items()) {
      // Each array member becomes a collection; other members stay on the project's own record.
      if (!value.is_array()) continue;
      own.erase(key);
      // "users" -> "user", "tables" -> "table": the collections the services name.
      std::string name = key.size() > 1 && key.back() == 's' ? key.substr(0, key.size() - 1) : key;
      for (Json doc : value) {
        if (!doc.is_object()) throw std::invalid_argument("project " + id + ": \"" + key + "\" holds a non-object");
        // Only a missing id is generated here; a non-string id is kept, unlike in Create.
        if (!doc.contains("id")) doc["id"] = kit::ids::NewObjectID();
        // A table's records go into "data/<table id>" before the table itself is added, and are
        // removed from the table's stored document.
        if (name == "table" && doc.contains("records")) {
          auto& rows = Open(id, "data/" + IdOf(doc));
          for (Json r : doc["records"]) {
            if (!r.is_object()) throw std::invalid_argument("project " + id + ": a table record is not an object");
            if (!r.contains("id")) r["id"] = kit::ids::NewObjectID();
            rows.Add(std::move(r));
          }
          doc.erase("records");
        }
        Open(id, name).Add(std::move(doc));
      }
    }
    // Registers the project even when it has no collections, so HasProject answers true for it.
    data_[id];
    projects_.push_back(std::move(own));
  }
}

Records::Collection& Records::Open(const std::string& project, const std::string& collection) {
  // Creates the collection on first use; only a newly created "log" gets the cap.
  auto [it, added] = data_[project].try_emplace(collection);
  if (added && collection == "log") it->second.cap = kKeptLogs;
  return it->second;
}

Records::Collection* Records::Find(const std::string& project, const std::string& collection) {
  auto p = data_.find(project);
  if (p == data_.end()) return nullptr;
  // A known project gets the collection created if missing; an unknown project gives null, so
  // these writes never add a project.
  return &Open(project, collection);
}

const Records::Collection* Records::Find(const std::string& project, const std::string& collection) const {
  auto p = data_.find(project);
  if (p == data_.end()) return nullptr;
  // Unlike the non-const overload, this one creates nothing.
  auto c = p->second.find(collection);
  return c == p->second.end() ? nullptr : &c->second;
}

std::pair<std::vector<Json>, std::int64_t> Records::Query(const std::string& project, const std::string& collection,
                                                          const Json& query) const {
  // A shared null, so a missing filter matches all, a missing sort is skipped and a missing
  // projection returns whole documents.
  static const Json kNone;
  auto member = [&](const char* key) -> const Json& {
    if (!query.is_object()) return kNone;
    auto it = query.find(key);
    return it == query.end() ? kNone : *it;
  };
  const Json& filter = member("filter");
  const Json& sort = member("sort");
  const Json& projection = member("project");
  std::lock_guard lock(mu_);
  // Pointers into the list, valid only while the lock is held.
  std::vector<const Json*> rows;
  if (const Collection* c = Find(project, collection))
    for (const Json& doc : c->docs)
      if (Matches(doc, filter)) rows.push_back(&doc);
  if (sort.is_object()) {
    // Ties keep insertion order. Keys are compared in the sort object's order; a negative number
    // descends, anything else ascends, and a missing member compares as null.
    std::stable_sort(rows.begin(), rows.end(), [&](const Json* a, const Json* b) {
      for (const auto& [key, dir] : sort.items()) {
        const Json* x = At(*a, key);
        const Json* y = At(*b, key);
        const Json& xv = x ? *x : kNone;
        const Json& yv = y ? *y : kNone;
        if (xv == yv) continue;
        return (dir.is_number() && dir.get<double>() < 0) ? yv < xv : xv < yv;
      }
      return false;
    });
  }
  // The total is counted before skip and limit.
  const auto total = static_cast<std::int64_t>(rows.size());
  auto number = [&](const char* key) -> std::int64_t {
    const Json& v = member(key);
    // A non-number gives -1 and a negative number gives 0; for limit, both mean no limit. E.g.
    // skip 20 and limit 10 over 25 matches return rows 20 to 24, with total 25.
    if (!v.is_number()) return -1;
    return std::max<std::int64_t>(0, v.get<std::int64_t>());
  };
  const std::int64_t skip = std::max<std::int64_t>(0, number("skip"));
  const std::int64_t limit = number("limit");
  std::vector<Json> page;
  for (std::int64_t i = skip; i < total && (limit <= 0 || i < skip + limit); ++i)
    page.push_back(Projected(*rows[static_cast<size_t>(i)], projection));
  return {std::move(page), total};
}

std::optional<Json> Records::Get(const std::string& project, const std::string& collection,
                                 const std::string& id) const {
  std::lock_guard lock(mu_);
  if (const Collection* c = Find(project, collection)) {
    auto it = c->byId.find(id);
    if (it != c->byId.end()) return *it->second;
  }
  return std::nullopt;
}

// Open adds an unknown project, so this write can create one.
Json Records::Create(const std::string& project, const std::string& collection, Json doc) {
  if (!doc.is_object()) throw std::invalid_argument("a record must be an object");
  // An absent, non-string or empty id is replaced, so an id of 5 is discarded.
  if (!doc.contains("id") || !doc["id"].is_string() || doc["id"].get<std::string>().empty())
    doc["id"] = kit::ids::NewObjectID();
  std::lock_guard lock(mu_);
  return Open(project, collection).Add(std::move(doc));
}

std::optional<Json> Records::Update(const std::string& project, const std::string& collection, const std::string& id,
                                    const Json& patch) {
  std::lock_guard lock(mu_);
  if (Collection* c = Find(project, collection))
    if (Json* doc = c->Get(id)) {
      // The id is saved and restored so a patch cannot change or remove it; a non-object patch
      // leaves the document as it was.
      const Json key = (*doc)["id"];
      if (patch.is_object()) doc->merge_patch(patch);
      (*doc)["id"] = key;
      return *doc;
    }
  return std::nullopt;
}

std::optional<Json> Records::Replace(const std::string& project, const std::string& collection, const std::string& id,
                                     Json doc) {
  if (!doc.is_object()) throw std::invalid_argument("a record must be an object");
  std::lock_guard lock(mu_);
  if (Collection* c = Find(project, collection))
    if (Json* d = c->Get(id)) {
      // The stored id wins over whatever id doc carries.
      doc["id"] = (*d)["id"];
      *d = std::move(doc);
      return *d;
    }
  return std::nullopt;
}

bool Records::Delete(const std::string& project, const std::string& collection, const std::string& id) {
  std::lock_guard lock(mu_);
  Collection* c = Find(project, collection);
  if (!c) return false;
  auto it = c->byId.find(id);
  if (it == c->byId.end()) return false;
  c->Remove(it->second);
  return true;
}

std::int64_t Records::UpdateMany(const std::string& project, const std::string& collection, const Json& filter,
                                 const Json& patch) {
  std::lock_guard lock(mu_);
  std::int64_t n = 0;
  if (Collection* c = Find(project, collection))
    for (Json& doc : c->docs)
      if (Matches(doc, filter)) {
        // Counts every match, even when a non-object patch changes nothing.
        const Json id = doc["id"];
        if (patch.is_object()) doc.merge_patch(patch);
        doc["id"] = id;
        ++n;
      }
  return n;
}

std::int64_t Records::DeleteMany(const std::string& project, const std::string& collection, const Json& filter) {
  std::lock_guard lock(mu_);
  Collection* c = Find(project, collection);
  if (!c) return 0;
  std::int64_t n = 0;
  for (auto it = c->docs.begin(); it != c->docs.end();) {
    // Taken before Remove, which invalidates it.
    auto next = std::next(it);
    if (Matches(*it, filter)) {
      c->Remove(it);
      ++n;
    }
    it = next;
  }
  return n;
}

bool Records::HasProject(const std::string& project) const {
  std::lock_guard lock(mu_);
  return data_.count(project) != 0;
}

std::vector<Json> Records::Projects() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers do not hold the lock.
  return projects_;
}

}  // namespace localplatform
