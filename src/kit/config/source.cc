#include "kit/config/source.h"

#include "kit/config/key.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace kit::config {

namespace {

using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 1-based line and column of a byte offset.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

json ParseJson(const Document& doc) {
  try {
    return json::parse(doc.bytes);
  } catch (const json::parse_error& e) {
    // The library's text quotes what it last read; only the position is passed on.
    // e.byte is 1-based and points at the last character read.
    auto [line, column] = LineColumn(doc.bytes, e.byte > 0 ? e.byte - 1 : 0);
    throw Error("document " + doc.key + ": malformed JSON at line " + std::to_string(line) +
                ", column " + std::to_string(column));
  }
}

// yaml-cpp's messages are fixed texts, some followed by ": " and a piece of the input; the piece
// is cut off.
std::string YamlProblem(const std::string& msg) {
  auto colon = msg.find(':');
  return colon == std::string::npos ? msg : msg.substr(0, colon);
}

// Converts a loaded YAML document. Aliases share their node, so a document can refer to itself
// ("a: &x [*x]") or multiply a little text into a huge value ("billion laughs"): a collection
// inside itself is refused, and so is an expansion far beyond the document's own size.
class YamlReader {
 public:
  YamlReader(const Document& doc)
      : key_(doc.key), budget_(kExpansion * doc.bytes.size() + kExpansionBase) {}

  json Read(const YAML::Node& node, int depth = 0) {
    Spend(8);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        Spend(node.Scalar().size());
        // Scalars stay texts (the decoder converts leniently); a plain "~"/"null" stays null.
        if (node.Tag() == "?" && (node.Scalar() == "~" || node.Scalar() == "null" ||
                                  node.Scalar() == "Null" || node.Scalar() == "NULL")) {
          return nullptr;
        }
        return node.Scalar();
      case YAML::NodeType::Sequence: {
        Open open(*this, node, depth);
        json out = json::array();
        for (const auto& item : node) out.push_back(Read(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        Open open(*this, node, depth);
        json out = json::object();
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) Fail("a map key that is not a text", kv.first);
          Spend(kv.first.Scalar().size());
          out[kv.first.Scalar()] = Read(kv.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kExpansion = 16;
  static constexpr std::size_t kExpansionBase = 1 << 20;
  // Far beyond what the parser itself takes from a document; only aliases can go deeper.
  static constexpr int kMaxDepth = 1000;

  // Marks a collection as being read for the scope; one that is already open is an alias of
  // itself.
  class Open {
   public:
    Open(YamlReader& r, const YAML::Node& node, int depth) : r_(r), pos_(node.Mark().pos) {
      if (depth >= kMaxDepth) r.Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", node);
      auto& open = r_.open_[pos_];
      for (const auto& n : open) {
        if (n.is(node)) r.Fail("a YAML alias that contains itself", node);
      }
      open.push_back(node);
    }
    ~Open() {
      auto it = r_.open_.find(pos_);
      it->second.pop_back();
      if (it->second.empty()) r_.open_.erase(it);
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    YamlReader& r_;
    int pos_;
  };

  void Spend(std::size_t cost) {
    if (cost > budget_) {
      throw Error("document " + key_ + ": YAML aliases expand it to more than " + std::to_string(kExpansion) +
                  " times its size");
    }
    budget_ -= cost;
  }

  [[noreturn]] void Fail(const std::string& problem, const YAML::Node& at) {
    auto mark = at.Mark();
    throw Error("document " + key_ + ": " + problem + " at line " + std::to_string(mark.line + 1) +
                ", column " + std::to_string(mark.column + 1));
  }

  const std::string& key_;
  std::size_t budget_;
  // The collections being read, by their place in the document.
  std::unordered_map<int, std::vector<YAML::Node>> open_;
};

json ParseYaml(const Document& doc) {
  try {
    return YamlReader(doc).Read(YAML::Load(doc.bytes));
  } catch (const YAML::Exception& e) {
    throw Error("document " + doc.key + ": malformed YAML at line " +
                std::to_string(e.mark.line + 1) + ", column " +
                std::to_string(e.mark.column + 1) + ": " + YamlProblem(e.msg));
  }
}

}  // namespace

std::string FormatOf(std::string_view key) {
  auto slash = key.rfind('/');
  auto segment = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = segment.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(segment.substr(dot + 1));
}

json ParseDocument(const Document& doc) {
  json parsed;
  if (doc.format == "json") {
    parsed = ParseJson(doc);
  } else if (doc.format == "yaml") {
    parsed = ParseYaml(doc);
  } else {
    throw Error("document " + doc.key + ": unsupported format \"" + doc.format +
                "\" (only json and yaml are read)");
  }
  if (parsed.is_null()) return json::object();  // an empty document
  if (!parsed.is_object()) throw Error("document " + doc.key + ": the top level is not a map");
  return LowerKeys(parsed);
}

json LowerKeys(const json& v) {
  if (v.is_object()) {
    // nlohmann's objects iterate in byte order of their keys, which gives the documented rule
    // for keys that differ only in case.
    json out = json::object();
    for (const auto& [k, item] : v.items()) {
      json one = json::object();
      one[Lower(k)] = LowerKeys(item);
      MergeInto(out, one);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(LowerKeys(item));
    return out;
  }
  return v;
}

void MergeInto(json& dst, const json& src) {
  for (const auto& [k, value] : src.items()) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst[k] = value;
    } else if (it->is_object() && value.is_object()) {
      MergeInto(*it, value);
    } else if (it->is_object()) {
      // A section is never replaced by a plain value.
    } else {
      *it = value;
    }
  }
}

void SetPath(json& dst, std::string_view dotted, std::string value) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = dotted.find('.', start);
    auto part = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    if (part.empty()) return;
    parts.push_back(Lower(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  json* node = &dst;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    json& next = (*node)[parts[i]];
    if (!next.is_object()) next = json::object();  // a section replaces a plain value
    node = &next;
  }
  json& leaf = (*node)[parts.back()];
  if (!leaf.is_object()) leaf = std::move(value);
}

std::vector<Document> ReadFileLayer(const std::string& path) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Error("open " + p.string() + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw Error("read " + p.string() + ": failed");
    auto key = p.filename().string();
    return Document{key, FormatOf(key), s.str(), false};
  };
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw Error("open " + path + ": no such file or directory");
  std::vector<Document> docs;
  if (!fs::is_directory(status)) {
    docs.push_back(read(path));
    return docs;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.is_directory()) continue;
    files.push_back(entry.path());
  }
  if (ec) throw Error("read folder " + path + ": " + ec.message());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) docs.push_back(read(f));
  return docs;
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (IsKeyVariable(name)) continue;
    env.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

json EnvironmentMap(const Environment& env, bool drop_leading_underscore) {
  std::vector<std::pair<std::string_view, std::string_view>> vars;
  vars.reserve(env.size());
  for (const auto& [name, value] : env) {
    std::string_view n(name);
    if (drop_leading_underscore && !n.empty() && n[0] == '_') n.remove_prefix(1);
    vars.emplace_back(n, value);
  }
  // Byte order of names: "A" comes before "A.B", and the winner among names that differ only in
  // case is fixed.
  std::stable_sort(vars.begin(), vars.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::object();
  for (const auto& [name, value] : vars) SetPath(out, name, std::string(value));
  return out;
}

json MergeDocuments(const std::vector<Document>& docs, json into) {
  if (!into.is_object()) into = json::object();
  for (const auto& doc : docs) {
    if (doc.from_etcd && doc.format.empty()) {
      SetPath(into, doc.key, doc.bytes);
      continue;
    }
    MergeInto(into, ParseDocument(doc));
  }
  return into;
}

}  // namespace kit::config
