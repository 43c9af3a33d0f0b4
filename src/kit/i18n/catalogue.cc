/*
 * Loads per-language message catalogues from YAML files and answers message lookups. LoadDir lists
 * the directory, sorts the file names, turns each name into a canonical tag with ParseTag, and
 * reads each file through ReadCatalogue, which parses the YAML and flattens nested maps into
 * dotted ids. The constructor keeps the tags in first-seen order next to a map from tag to
 * messages. MatchAcceptLanguage uses that order both for matching and as its fallback. Lookup
 * tries the selected catalogue and then kDefaultLanguage, and FillTemplate fills in the fields.
 * Nothing changes the object after construction.
 */
#include "kit/i18n/catalogue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "kit/gofmt/gofmt.h"
#include "kit/i18n/language.h"

namespace kit::i18n {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".yaml";

// A catalogue's entries: id -> text; a map value is a message with plural forms ("other" is
// the text) or a group of nested ids ("a": {"b": x} is the id "a.b").
void Flatten(const YAML::Node& node, const std::string& prefix, Catalogues::Messages& out,
             const std::string& file) {
  for (const auto& kv : node) {
    std::string key = kv.first.as<std::string>();
    std::string id = prefix.empty() ? key : prefix + "." + key;
    const YAML::Node& v = kv.second;
    // Scalars are kept as their YAML text, so a value written as 1 or true is stored as that text.
    if (v.IsScalar()) {
      out[id] = v.as<std::string>();
    } else if (v.IsNull()) {
      out[id] = "";
    } else if (v.IsMap()) {
      // {"one": "x", "other": "y"} stores "y" under the id. A map without a scalar "other" is a
      // group, so {"a": {"b": "x"}} stores the id "a.b". A later entry that yields the same id
      // overwrites the earlier one.
      if (v["other"] && v["other"].IsScalar()) {
        out[id] = v["other"].as<std::string>();
      } else {
        Flatten(v, id, out, file);
      }
    } else {
      // Sequences and other non-scalar values are refused, and the error names the id, never the
      // text.
      throw std::runtime_error("无效的语言文件 " + file + ": 消息 " + id + " 不是文本");
    }
  }
}

Catalogues::Messages ReadCatalogue(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("读取语言文件 " + path.string() + " 失败");
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() reports only I/O failures, so an empty file passes this check.
  if (in.bad()) throw std::runtime_error("读取语言文件 " + path.string() + " 失败");
  YAML::Node root;
  try {
    root = YAML::Load(ss.str());
  } catch (const YAML::Exception& e) {
    // The mark says where; the document's text is never quoted.
    throw std::runtime_error("解析语言文件 " + path.string() + " 失败: 第" +
                             std::to_string(e.mark.line + 1) + "行第" +
                             std::to_string(e.mark.column + 1) + "列");
  }
  Catalogues::Messages out;
  // An empty or null document loads as an empty catalogue.
  if (root.IsNull()) return out;
  if (!root.IsMap()) throw std::runtime_error("无效的语言文件 " + path.string() + ": 不是映射");
  try {
    Flatten(root, "", out, path.string());
  } catch (const YAML::Exception&) {
    throw std::runtime_error("无效的语言文件 " + path.string());
  }
  return out;
}

}  // namespace

std::shared_ptr<const Catalogues> Catalogues::LoadDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // This is the error-code overload, so listing failures become runtime_error here rather than
  // filesystem_error.
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error("读取语言目录 " + dir + " 失败: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("读取语言目录 " + dir + " 失败: " + ec.message());
    std::error_code dec;
    // If the entry's type cannot be read, dec is set and is_directory returns false, so the entry
    // is kept as a file and fails later in ParseTag or ReadCatalogue.
    if (it->is_directory(dec)) continue;
    names.push_back(it->path().filename().string());
  }
  // The error from the last increment is checked here as well as inside the loop.
  if (ec) throw std::runtime_error("读取语言目录 " + dir + " 失败: " + ec.message());
  // Sorting makes the Languages() order, and which of two same-tag files wins, independent of
  // listing order: "en.yaml" comes before "zh.yaml".
  std::sort(names.begin(), names.end());

  std::vector<std::pair<std::string, Messages>> langs;
  for (const auto& name : names) {
    std::string_view base = name;
    if (base.size() >= kSuffix.size() && base.substr(base.size() - kSuffix.size()) == kSuffix) {
      base.remove_suffix(kSuffix.size());
    }
    // A name without ".yaml" is parsed whole. A file named "en" loads as en, while "README" fails
    // as a tag, and the whole load throws.
    auto tag = ParseTag(base);
    if (!tag) throw std::runtime_error("语言文件名 " + name + " 不是语言标签");
    // The entry's own file: a name written with "_" or in other case ("zh_CN.yaml") is loaded
    // under its canonical tag instead of looking for a file of that other name.
    langs.emplace_back(tag->String(), ReadCatalogue(fs::path(dir) / name));
  }
  return std::make_shared<const Catalogues>(std::move(langs));
}

// For input [en:A, zh:B, en:C], order_ becomes [en, zh] and en holds C.
Catalogues::Catalogues(std::vector<std::pair<std::string, Messages>> languages) {
  for (auto& [lang, msgs] : languages) {
    // A later catalogue of the same tag replaces the earlier one and keeps its place.
    auto [pos, inserted] = by_lang_.insert_or_assign(lang, std::move(msgs));
    if (inserted) order_.push_back(lang);
  }
}

bool Catalogues::HasCatalogue(std::string_view lang) const {
  return by_lang_.find(lang) != by_lang_.end();
}

std::string Catalogues::MatchAcceptLanguage(std::string_view header) const {
  if (order_.empty()) return {};
  auto wanted = ParseAcceptLanguage(header);
  // An empty header parses to an empty list. BestMatch then finds nothing, so both an empty header
  // and an unparsable one give the first loaded tag.
  if (!wanted) return order_.front();
  std::vector<Tag> supported;
  supported.reserve(order_.size());
  // A key that does not parse as a tag, possible only through the constructor, is compared as a
  // bare language equal to the whole text.
  for (const auto& l : order_) supported.push_back(ParseTag(l).value_or(Tag{l, {}, {}, {}}));
  auto best = BestMatch(*wanted, supported);
  // The index refers back into order_ because supported was built in the same order.
  return best ? order_[*best] : order_.front();
}

// The match is exact. With only "en" and "zh" loaded, "en-US" selects "zh", not "en".
std::string Catalogues::Select(std::string_view lang) const {
  return HasCatalogue(lang) ? std::string(lang) : std::string(kDefaultLanguage);
}

const Catalogues::Messages* Catalogues::Find(std::string_view lang) const {
  auto it = by_lang_.find(lang);
  return it == by_lang_.end() ? nullptr : &it->second;
}

std::optional<std::string> Catalogues::Lookup(std::string_view lang, std::string_view id,
                                              const std::optional<nlohmann::json>& data) const {
  // When Select already returned the default, the same catalogue is searched twice with the same
  // result. If no default catalogue is loaded, its null pointer is skipped.
  for (const Messages* m : {Find(Select(lang)), Find(kDefaultLanguage)}) {
    if (m == nullptr) continue;
    if (auto it = m->find(id); it != m->end()) return FillTemplate(it->second, data);
  }
  return std::nullopt;
}

std::optional<std::string> Catalogues::LookupExact(std::string_view lang, std::string_view id,
                                                   const std::optional<nlohmann::json>& data) const {
  const Messages* m = Find(lang);
  if (m == nullptr) return std::nullopt;
  auto it = m->find(id);
  if (it == m->end()) return std::nullopt;
  return FillTemplate(it->second, data);
}

std::string FillTemplate(std::string_view text, const std::optional<nlohmann::json>& data) {
  // Text without "{{" is returned unchanged without scanning.
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("}}", open + 2);
    // An unclosed "{{" ends the scan, and the rest is appended verbatim after the loop.
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    out.append(text.substr(pos, open - pos));
    // A field needs a dot and at least one character after it. "{{ .Name }}" trims to ".Name" and
    // looks up the member "Name", while "{{.}}" or "{{x}}" are copied as written. ".a.b" is looked
    // up as the single member name "a.b".
    if (inner.size() >= 2 && inner[0] == '.') {
      std::string name(inner.substr(1));
      const nlohmann::json* v = nullptr;
      if (data && data->is_object()) {
        if (auto it = data->find(name); it != data->end()) v = &*it;
      }
      out += v ? gofmt::Sprintf("%v", *v) : std::string("<no value>");
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

bool PathExists(const std::string& path) {
  // An empty path is never a location. Any filesystem error, such as denied access, counts as not
  // existing.
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace kit::i18n
