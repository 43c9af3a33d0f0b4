/*
 * Builds and runs template expressions. Visitors find their start and end markers in text and turn
 * a parsed node into an expression object; each expression's Call produces a JSON value from the
 * evaluation Context attached to the call context. Time and system-variable expressions are
 * leaves. A previous-node variable reads a dotted path from the Context's variables JSON, or loads
 * a record from the caches through a '#$' reference. A script expression splices its children into
 * a JavaScript handler and runs it. WithContext must attach the Context before any Call that reads
 * data, since those Calls get it back through GetContext.
 */
#include "flow/expr/expr.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include "flow/cache/department.h"
#include "flow/cache/system_variable.h"
#include "flow/cache/table.h"
#include "flow/cache/table_data.h"
#include "flow/cache/user.h"
#include "flow/jsengine/jsengine.h"
#include "kit/errors/stack.h"
#include "kit/gofmt/gofmt.h"
#include "kit/json/codec.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"

namespace flowx::expr {
namespace {

using kit::gofmt::Sprintf;
using nlohmann::json;

// Every parsing and evaluation failure is thrown as a plain error that carries the formatted text.
[[noreturn]] void Fail(const std::string& text) { throw kit::errors::PlainError(text); }

// Only the address matters: it is unique to this file, so no other value in the call context can
// share the key.
const char contextKey = 0;  // its address keys the evaluation Context

// The time and system-variable markers also begin with the previous-node marker '{{', so a single
// piece of text can match more than one visitor's FindStart.
constexpr char kTimeStart[] = "{{#$time";
constexpr char kVariableStart[] = "{{#$systemVariable.";
constexpr char kPrevStart[] = "{{";
constexpr char kBraceEnd[] = "}}";
constexpr char kScriptStart[] = "{#";
constexpr char kScriptEnd[] = "#}";
// Stands in for each non-literal child in the generated script, with the child's index appended,
// e.g. v__variable$1 for the second child.
constexpr char kPlaceholder[] = "v__variable$";

// Only the first occurrence counts: Find("a{{b", "{{") gives {1, 3, true}, and a missing marker
// gives the default value.
StartFound Find(const std::string& text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  return {int(at), int(at + marker.size()), true};
}

// Gives the index just past the first occurrence of marker, e.g. '}}' in 'x}}y' gives 3; a missing
// marker is a syntax error.
int FindAfter(const std::string& text, std::string_view marker, const char* what) {
  const size_t at = text.find(marker);
  if (at == std::string::npos)
    Fail(Sprintf("syntax: not found the suffix '%s' of %s expression in '%s'", std::string(marker), std::string(what),
                 text));
  return int(at + marker.size());
}

// Leaf expressions cannot nest, so a node that collected children during parsing is rejected.
void NoChildren(const Node& node, const char* what) {
  if (!node.children.empty())
    Fail(Sprintf("syntax: %s expression at position %d '%s' cannot contains sub-expressions", std::string(what),
                 node.start, node.content));
}

// The text between the node's markers.
std::string Inner(const Node& node, size_t startLen, size_t endLen) {
  // Content shorter than both markers together yields empty text instead of an out-of-range
  // substr.
  if (node.content.size() < startLen + endLen) return "";
  return node.content.substr(startLen, node.content.size() - startLen - endLen);
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Numbers as doubles, the rest as it is.
json Typed(const json& v) {
  // Integers and floats alike become doubles, e.g. 3 becomes 3.0; arrays and objects are rebuilt
  // recursively so that their numbers convert too.
  if (v.is_number()) return json(v.get<double>());
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Typed(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Typed(it.value());
    return out;
  }
  return v;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  // Starts with one empty segment, so empty input gives [""] and 'a..b' gives 'a', '', 'b'; each
  // separator opens a new segment.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// A path segment as a list index; none for a segment that is not all digits or too large for one.
std::optional<size_t> Index(const std::string& seg) {
  // Only plain decimal digits are accepted; from_chars then reports out-of-range for a segment too
  // large for size_t, such as one of 30 digits.
  if (seg.empty() || seg.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  size_t i = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), i);
  if (ec != std::errc() || end != seg.data() + seg.size()) return std::nullopt;
  return i;
}

// The value at a dotted path: keys on objects, whole numbers index arrays.
const json* At(const json& doc, const std::vector<std::string>& segments) {
  // An empty path returns the document itself. Objects are searched by key even for numeric
  // segments, so '0' on an object is the key "0"; a non-numeric segment on an array, or any
  // segment on a scalar, gives null.
  const json* cur = &doc;
  for (const std::string& seg : segments) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (auto i = cur->is_array() ? Index(seg) : std::nullopt) {
      if (*i >= cur->size()) return nullptr;
      cur = &(*cur)[*i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Walks JSON text that is known to be valid, to find a value's text as it was written.
class RawScanner {
 public:
  // The view is not copied, so the text must outlive the scanner; all movement goes through pos_.
  explicit RawScanner(std::string_view text) : s_(text) {}

  // The text of the value at the path, as At finds it (the last of duplicate keys).
  std::optional<std::string_view> At(const std::vector<std::string>& segments) {
    // Each step expects the scanner to be at an object or array opener; after the last segment,
    // the value's exact text is cut out by skipping over it, so number forms and key order stay as
    // written.
    Blank();
    for (const std::string& seg : segments) {
      if (Peek() == '{') {
        if (!Member(seg)) return std::nullopt;
      } else if (auto i = Peek() == '[' ? Index(seg) : std::nullopt) {
        if (!Element(*i)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    Blank();
    const size_t begin = pos_;
    if (!Skip()) return std::nullopt;
    return s_.substr(begin, pos_ - begin);
  }

 private:
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void Blank() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Past a string; its decoded text into out when given.
  bool String(std::string* out) {
    // Escaped characters are stepped over in pairs, so an escaped quote does not end the string; a
    // wanted text is decoded by the JSON parser to resolve its escapes.
    const size_t begin = pos_;
    if (Peek() != '"') return false;
    for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_)
      if (s_[pos_] == '\\') ++pos_;
    if (pos_ >= s_.size()) return false;
    ++pos_;
    if (out != nullptr) {
      json key = json::parse(s_.substr(begin, pos_ - begin), nullptr, false);
      if (!key.is_string()) return false;
      *out = key.get<std::string>();
    }
    return true;
  }
  // Past one value of any kind.
  bool Skip() {
    // Containers are skipped by counting brackets, and strings are skipped whole so that brackets
    // inside them do not count; e.g. [1,{"a":"]"}] ends at its final ']'. A scalar runs to the
    // next delimiter.
    Blank();
    const char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          if (!String(nullptr)) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    const size_t begin = pos_;
    while (pos_ < s_.size() && std::string_view(",}] \t\n\r").find(s_[pos_]) == std::string_view::npos) ++pos_;
    return pos_ > begin;
  }
  // Into the value of the object's member key; the scanner at the object's "{".
  bool Member(const std::string& key) {
    // Every member is scanned up to the closing brace before returning, so a later duplicate of
    // key replaces the saved value start of an earlier one.
    ++pos_;
    std::optional<size_t> found;
    for (;;) {
      Blank();
      if (Peek() == '}') break;
      std::string name;
      if (!String(&name)) return false;
      Blank();
      if (Peek() != ':') return false;
      ++pos_;
      Blank();
      if (name == key) found = pos_;
      if (!Skip()) return false;
      Blank();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') return false;
      break;
    }
    if (!found) return false;
    pos_ = *found;
    return true;
  }
  // Into element i of the list; the scanner at the list's "[".
  bool Element(size_t i) {
    // Elements before i are skipped one by one; an index at or past the end reaches ']' and fails.
    ++pos_;
    for (size_t n = 0;; ++n) {
      Blank();
      if (Peek() == ']') return false;
      if (n == i) return true;
      if (!Skip()) return false;
      Blank();
      if (Peek() != ',') return false;
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Gives empty text for a non-object, a missing key or a non-string value, so callers test a single
// condition.
std::string TextAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Parses without throwing: invalid variables text gives a null document, and every path lookup in
// it then finds nothing.
json ParseVariables(const Context& c) {
  json v = json::parse(c.Variables, nullptr, false);
  return v.is_discarded() ? json() : v;
}

class Base : public Expr {
 public:
  Base(int start, int end, std::string content) : start_(start), end_(end), content_(std::move(content)) {}
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }

 protected:
  int start_, end_;
  std::string content_;
};

class ConstExpr : public Base {
 public:
  // The end is derived from the content length, e.g. 'a+' at 5 ends at 7; Call returns the text as
  // a JSON string.
  ConstExpr(std::string content, int start) : Base(start, start + int(content.size()), std::move(content)) {}
  json Call(const kit::contextx::Context&) const override { return content_; }
};

class SystemTimeExpr : public Base {
 public:
  SystemTimeExpr(const Node& n, std::string path) : Base(n.start, n.end, n.content), path_(std::move(path)) {}
  json Call(const kit::contextx::Context&) const override {
    // The path after the marker chooses the layout: '.date' gives only the local date, and any
    // other path gives the local date and time.
    const auto now = kit::timex::Time::Now().Local();
    return now.Format(path_ == ".date" ? "2006-01-02" : "2006-01-02 15:04:05");
  }

 private:
  std::string path_;
};

class SystemVariableExpr : public Base {
 public:
  SystemVariableExpr(const Node& n, std::string path) : Base(n.start, n.end, n.content), path_(std::move(path)) {}
  json Call(const kit::contextx::Context& ctx) const override {
    const Context& c = GetContext(ctx);
    // The project id comes from the '#project' key of the variables; path_ is the trimmed text
    // after the marker and is used as the variable's id.
    const std::string project = TextAt(ParseVariables(c), "#project");
    if (project.empty()) Fail("项目id变量为空");
    kit::logger::Debugf("查询项目 %s 系统变量: %s", project, path_);
    std::shared_ptr<const kit::entitys::SystemVariableSchema> v;
    try {
      v = cache::system_variable::Get(ctx, *c.RedisClient, *c.DataClient, project, path_);
    } catch (const std::exception& e) {
      Fail(Sprintf("项目[%s]变量[%s]查询系统变量错误,%s", project, path_, std::string(e.what())));
    }
    // A null record gives JSON null; a found value has its numbers turned into doubles.
    return v ? Typed(v->value) : json();
  }

 private:
  std::string path_;
};

class PrevNodeVariableExpr : public Base {
 public:
  // Inner drops the two-character marker on each side, so '{{a.b}}' has the path 'a.b'.
  explicit PrevNodeVariableExpr(const Node& n)
      : Base(n.start, n.end, n.content), origin_(n.originExpression), path_(Inner(n, 2, 2)) {}
  std::string Variable() const override { return path_; }

  json Call(const kit::contextx::Context& ctx) const override {
    const Context& c = GetContext(ctx);
    const json vars = ParseVariables(c);
    const std::vector<std::string> segments = Split(path_, '.');
    // A path found directly in the variables is returned at once; only a miss containing '#$' goes
    // on to load a referenced record.
    if (const json* v = At(vars, segments)) return Placed(*v, c.Variables, segments);
    if (path_.find("#$") == std::string::npos) Fail(Sprintf("模版[%s]变量未找到", path_));
    // ref is the first segment that begins with '#$'. It names a variable holding the record's id
    // and _tableName, and the segments after it are the path inside that record; e.g.
    // 'n1.#$r.name' reads the id and table from n1.#$r, then 'name' in the loaded record.
    size_t ref = 0;
    for (size_t i = 0; i < segments.size(); ++i)
      if (segments[i].rfind("#$", 0) == 0) {
        ref = i;
        break;
      }
    // A reference as the last segment leaves no field to read, so it is a format error.
    if (ref + 1 == segments.size()) Fail(Sprintf("变量[%s]配置格式不正确", path_));
    const std::string project = TextAt(vars, "#project");
    if (project.empty()) Fail("项目id变量为空");
    const json* reference = At(vars, std::vector<std::string>(segments.begin(), segments.begin() + ref + 1));
    const std::string id = reference ? TextAt(*reference, "id") : "";
    if (id.empty()) Fail(Sprintf("项目[%s]变量[%s]ID变量为空", project, path_));
    // reference is non-null here, because a missing one would have left id empty.
    const std::string table = TextAt(*reference, "_tableName");
    if (table.empty()) Fail(Sprintf("项目[%s]变量[%s]表名变量为空", project, path_));
    const json record = Load(ctx, c, project, table, id);
    const json* v = At(record, std::vector<std::string>(segments.begin() + ref + 1, segments.end()));
    if (!v) Fail(Sprintf("项目[%s]变量[%s]变量不存在", project, path_));
    return Typed(*v);
  }

 private:
  // The value as it stands at this place of the template. A list or object at the template's
  // start or end is its text exactly as the variables hold it.
  json Placed(const json& v, std::string_view variables, const std::vector<std::string>& segments) const {
    // An expression that is the whole template, or a scalar, is returned as a value; only a list
    // or object set inside a larger template becomes text.
    if (origin_ == content_ || !v.is_structured()) return Typed(v);
    // edge: the expression starts or ends the template. quoted: it sits directly between a pair of
    // double quotes.
    const bool edge = start_ == 0 || size_t(end_) == origin_.size();
    const bool quoted =
        start_ > 0 && size_t(end_) < origin_.size() && origin_[start_ - 1] == '"' && origin_[end_] == '"';
    if (!edge && !quoted) return Typed(v);
    // The raw text keeps the variables' own formatting and number forms; dump is the fallback when
    // the scanner cannot follow the path.
    const auto raw = RawScanner(variables).At(segments);
    std::string text = raw ? std::string(*raw) : v.dump();
    if (edge) return text;
    // Written as a JSON string's content, so that the text reads back as it was.
    const std::string inner = json(text).dump();
    return inner.substr(1, inner.size() - 2);
  }

  json Load(const kit::contextx::Context& ctx, const Context& c, const std::string& project, const std::string& table,
            const std::string& id) const {
    std::string text;
    try {
      // The table name chooses the cache: table definitions and table records decode into a JSON
      // value, while users and departments are shared records that are marshalled again.
      if (table == "table") {
        json out;
        cache::table::Get(ctx, *c.RedisClient, *c.DataClient, project, id, out);
        text = kit::json::Marshal(out);
      } else if (table == "department") {
        text = kit::json::Marshal(*cache::department::Get(ctx, *c.RedisClient, *c.DataClient, project, id));
      } else if (table == "user") {
        text = kit::json::Marshal(*cache::user::Get(ctx, *c.RedisClient, *c.DataClient, project, id));
      } else {
        json out;
        cache::table_data::Get(ctx, *c.RedisClient, *c.DataClient, project, table, id, out);
        text = kit::json::Marshal(out);
      }
    } catch (const kit::json::EncodeError& e) {
      Fail(Sprintf("项目[%s]变量[%s]查询数据转字节错误,%s", project, path_, std::string(e.what())));
    } catch (const std::exception& e) {
      const std::string cause = e.what();
      if (table == "table") Fail(Sprintf("查询工作表错误: %v", cause));
      if (table == "department") Fail(Sprintf("查询部门错误: %v", cause));
      if (table == "user") Fail(Sprintf("查询用户错误: %v", cause));
      Fail(Sprintf("查询项目[%s] 表[%s] id[%s]错误: %s", project, table, id, cause));
    }
    // The marshalled text is parsed back so that the rest of the path is walked on a plain JSON
    // document, whichever kind was loaded.
    return json::parse(text);
  }

  std::string origin_;
  std::string path_;
};

class ScriptExpr : public Base {
 public:
  // Literal children are pasted into the script as source, and every other child becomes a
  // placeholder; e.g. children [const 'a+', expr, const '*2'] give 'a+v__variable$1*2'. The body
  // is one return expression inside a with-block over the parameter object.
  ScriptExpr(const Node& n, std::vector<ExprPtr> children)
      : Base(n.start, n.end, n.content), children_(std::move(children)) {
    std::string body;
    for (size_t i = 0; i < children_.size(); ++i) {
      if (dynamic_cast<const ConstExpr*>(children_[i].get()))
        body += children_[i]->Content();
      else
        body += kPlaceholder + std::to_string(i);
    }
    script_ = "function handler(param){with(param) {return " + body + " }}";
  }
  std::vector<ExprPtr> Children() const override { return children_; }

  // Every child is evaluated in order, but only non-literal results are passed in, keyed by
  // placeholder, so the with-block resolves each placeholder to its value.
  json Call(const kit::contextx::Context& ctx) const override {
    json values = json::object();
    for (size_t i = 0; i < children_.size(); ++i) {
      json v = children_[i]->Call(ctx);
      if (!dynamic_cast<const ConstExpr*>(children_[i].get())) values[kPlaceholder + std::to_string(i)] = std::move(v);
    }
    const jsengine::Result r = jsengine::Run(ctx, script_, {values});
    // A result text that still contains a placeholder name is rejected as a template error.
    if (r.text.find(kPlaceholder) != std::string::npos) Fail(Sprintf("脚本 %s 模版表达式错误", content_));
    return r.value;
  }

 private:
  std::vector<ExprPtr> children_;
  std::string script_;
};

// Built once on first use, with the four built-in visitors in this order; Register appends after
// them, and Visitors returns this same vector.
std::vector<std::shared_ptr<const Visitor>>& Registry() {
  static std::vector<std::shared_ptr<const Visitor>> visitors = [] {
    std::vector<std::shared_ptr<const Visitor>> v;
    v.reserve(8);
    v.push_back(std::make_shared<SystemTimeVisitor>());
    v.push_back(std::make_shared<SystemVariableVisitor>());
    v.push_back(std::make_shared<PrevNodeVariableVisitor>());
    v.push_back(std::make_shared<ScriptVisitor>());
    return v;
  }();
  return visitors;
}

}  // namespace

std::string Node::String() const {
  std::string list = "[";
  for (size_t i = 0; i < children.size(); ++i) list += (i ? " " : "") + children[i]->Content();
  list += "]";
  // Content is written without quotes, so the result is JSON-like text rather than JSON.
  return Sprintf("{\"start\": %d, \"end\": %d, \"content\": %s, children: %s}", start, end, content, list);
}

int SystemTimeVisitor::FindEnd(const std::string& text) const { return FindAfter(text, kBraceEnd, "system variable"); }
StartFound SystemTimeVisitor::FindStart(const std::string& text) const { return Find(text, kTimeStart); }
ExprPtr SystemTimeVisitor::Visit(const Node& node) const {
  NoChildren(node, "system variable");
  // sizeof counts the terminator, hence the minus one; e.g. '{{#$time.date}}' leaves '.date' as
  // the path.
  return std::make_shared<SystemTimeExpr>(node, Trim(Inner(node, sizeof kTimeStart - 1, 2)));
}

int SystemVariableVisitor::FindEnd(const std::string& text) const {
  return FindAfter(text, kBraceEnd, "system variable");
}
StartFound SystemVariableVisitor::FindStart(const std::string& text) const { return Find(text, kVariableStart); }
ExprPtr SystemVariableVisitor::Visit(const Node& node) const {
  NoChildren(node, "system variable");
  // The marker includes the trailing dot, so '{{#$systemVariable.max}}' gives the path 'max'.
  return std::make_shared<SystemVariableExpr>(node, Trim(Inner(node, sizeof kVariableStart - 1, 2)));
}

int PrevNodeVariableVisitor::FindEnd(const std::string& text) const {
  return FindAfter(text, kBraceEnd, "previous node variable");
}
StartFound PrevNodeVariableVisitor::FindStart(const std::string& text) const { return Find(text, kPrevStart); }
ExprPtr PrevNodeVariableVisitor::Visit(const Node& node) const {
  NoChildren(node, "previous node variable");
  return std::make_shared<PrevNodeVariableExpr>(node);
}

int ScriptVisitor::FindEnd(const std::string& text) const { return FindAfter(text, kScriptEnd, "script"); }
StartFound ScriptVisitor::FindStart(const std::string& text) const { return Find(text, kScriptStart); }
ExprPtr ScriptVisitor::Visit(const Node& node) const {
  std::vector<ExprPtr> children;
  const int innerEnd = node.end - 2;  // where "#}" begins
  auto literal = [&](int from, int to) {
    // Child positions are template positions, so literal gaps are cut from originExpression rather
    // than from the node's content.
    children.push_back(newConstExpr(node.originExpression.substr(size_t(from), size_t(to - from)), from));
  };
  if (node.children.empty()) {
    // With no children, the whole inner text becomes one literal that starts after '{#'.
    children.push_back(newConstExpr(Inner(node, 2, 2), node.start + 2));
  } else {
    // Children are ordered by start, and equal starts keep their given order; the gaps before and
    // after them become literals. E.g. '{#a+{{x}}#}' at 0 gives the literal 'a+' and the variable,
    // and no trailing literal, since the variable ends at innerEnd 9.
    std::vector<ExprPtr> sorted = node.children;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    int cursor = node.start + 2;
    for (const ExprPtr& child : sorted) {
      if (child->Start() > cursor) literal(cursor, child->Start());
      children.push_back(child);
      cursor = child->End();
    }
    if (cursor < innerEnd) literal(cursor, innerEnd);
  }
  return std::make_shared<ScriptExpr>(node, std::move(children));
}

const std::vector<std::shared_ptr<const Visitor>>& Visitors() { return Registry(); }
void Register(std::shared_ptr<const Visitor> visitor) { Registry().push_back(std::move(visitor)); }

ExprPtr newConstExpr(std::string content, int start) { return std::make_shared<ConstExpr>(std::move(content), start); }

// The Context is copied in with its own Context field set to ctx, and stored behind a shared
// pointer so every derived call context sees the same one.
kit::contextx::Context WithContext(const kit::contextx::Context& ctx, Context c) {
  c.Context = ctx;
  return kit::contextx::WithValue(ctx, &contextKey, std::make_shared<const Context>(std::move(c)));
}

// Fails when WithContext was not applied; only WithContext stores under this key, so the value is
// always the shared pointer it placed there.
const Context& GetContext(const kit::contextx::Context& ctx) {
  const std::any* v = ctx.Value(&contextKey);
  if (!v) Fail("no expression context in the call context");
  return **std::any_cast<std::shared_ptr<const Context>>(v);
}

}  // namespace flowx::expr
