// Configuration documents and the merged settings map.
//
// A layer yields documents (key, format, bytes); every document becomes a nested map
// (nlohmann::json object) whose keys are lower case, and the maps are merged in rising
// precedence. The loader (loader.h) drives these pieces; they are public for its tests.
//
// Letter case: keys are lowered per document, before documents are merged, so that precedence
// between layers never depends on how each layer spells a key ("Port" in the environment beats
// "port" in the file). When one map holds keys that differ only in case ("Port" and "port"), they
// are applied in byte order of their original spelling with the merge rule below, so the one that
// sorts last wins ("port" over "Port", since upper-case letters sort first). The same holds for
// environment variables, which are applied in byte order of their names.
//
// Merge rule (MergeInto): nested maps merge recursively, key by key; a map is never replaced by a
// plain value (text, number, flag, null or list); any other value is replaced whole, lists
// included.
//
// Error texts name the document and a position, never the content.
#pragma once

#include "kit/errors/stack.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::config {

// A configuration failure: a readable text and, when there is one, the failure it wraps
// (kit::errors::Is follows it).
class Error : public std::runtime_error, public kit::errors::Wrapper {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& Cause() const noexcept { return cause_; }
  std::exception_ptr Unwrap() const noexcept override { return cause_; }

 private:
  std::exception_ptr cause_;
};

struct Document {
  std::string key;     // a file's base name, or an etcd key
  std::string format;  // the text after the key's last dot (of the last path segment for etcd)
  std::string bytes;
  bool from_etcd = false;  // a formatless etcd key is a plain value, a formatless file an error
};

// The text after the last dot of the last '/'-separated segment of key; empty without a dot.
std::string FormatOf(std::string_view key);

// Parses a "json" or "yaml" document into a nested map with lower-case keys. Any other format,
// a document that is not a map at its top, or malformed content fails with an Error that names
// the document's key (and line and column for malformed content).
nlohmann::json ParseDocument(const Document& doc);

// Returns v with every map key, at every depth and inside lists, in lower case (see above for
// keys that differ only in case).
nlohmann::json LowerKeys(const nlohmann::json& v);

// Merges src into dst by the merge rule above. Both are maps.
void MergeInto(nlohmann::json& dst, const nlohmann::json& src);

// Sets a text value at a key path (the name split at dots, lowered) with the merge rule.
// Paths with an empty segment are ignored.
void SetPath(nlohmann::json& dst, std::string_view dotted, std::string value);

// ---- layers ---------------------------------------------------------------------------------------

// The file layer: the named file, or every file in the named folder whose name does not begin
// with a dot (sorted by name; sub-folders are skipped). Keys are base names.
std::vector<Document> ReadFileLayer(const std::string& path);

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables of this process. The names of the decryption-key variables are left out.
Environment ProcessEnvironment();

// The environment layer as one map: each variable's name split at dots is a key path, its value a
// text. With drop_leading_underscore, one leading '_' of a name is removed first.
nlohmann::json EnvironmentMap(const Environment& env, bool drop_leading_underscore);

// Merges documents in order into one map. An etcd document without a format (its key's last
// segment has no dot) is taken like an environment variable: its whole key is the key path and
// its content the text; every other document must parse (ParseDocument).
nlohmann::json MergeDocuments(const std::vector<Document>& docs,
                              nlohmann::json into = nlohmann::json::object());

}  // namespace kit::config
