/*
 * Checks the template-expression visitors end to end. Build finds one marked piece of a template
 * with a visitor's FindStart and FindEnd, wraps it in a Node with any nested children, and lets
 * the visitor turn it into an expression. Eval then calls that expression with a context holding
 * the variables as JSON text, the data client and redis. The cases cover previous-node paths,
 * whose result form depends on where the piece sits in the template, the time and system-variable
 * visitors, scripts with nested variables, and the marker and syntax errors.
 */
#include "flow/expr/expr.h"

#include <gtest/gtest.h>

#include "flow/jsengine/jsengine.h"
#include "kit/errors/errors.h"
#include "kit/util/timex/time.h"
#include "support.h"

namespace {

using namespace cachetest;
using namespace flowx::expr;
using nlohmann::json;

// Builds the expression of the one marked piece of template that starts at `from` (nested
// pieces given as children), as a parser would.
ExprPtr Build(const Visitor& v, const std::string& tmpl, size_t from, std::vector<ExprPtr> children = {}) {
  // FindStart sees only the text from `from` on, so its indices are relative to that suffix and
  // are shifted by `from` below; "a {{prev.count}}" with from 2 gives start 2.
  const StartFound s = v.FindStart(tmpl.substr(from));
  EXPECT_TRUE(s.exist);
  const int start = int(from) + s.startIndex;
  size_t searchFrom = size_t(from) + size_t(s.nextIndex);
  // With children, the end marker is searched only after the last child, so a closing marker
  // inside a nested piece is never taken as this piece's end.
  if (!children.empty()) searchFrom = size_t(children.back()->End());
  // FindEnd's offset lies just past the suffix, which makes `end` exclusive: for "{{#$time}}" at 3
  // in "abc{{#$time}}" the end is 13 and the text is 10 characters long.
  const int end = int(searchFrom) + v.FindEnd(tmpl.substr(searchFrom));
  Node n{start, end, tmpl.substr(size_t(start), size_t(end - start)), tmpl, std::move(children)};
  return v.Visit(n);
}

const SystemTimeVisitor kTime;
const SystemVariableVisitor kVariable;
const PrevNodeVariableVisitor kPrev;
const ScriptVisitor kScript;

class Expressions : public Bed {
 protected:
  kit::contextx::Context Ctx(const json& vars) { return Ctx(vars.dump()); }
  // The variables travel as text, so this overload keeps raw JSON exactly as written;
  // PreviousNodeTextAsWritten relies on that.
  kit::contextx::Context Ctx(std::string vars) {
    return WithContext(Bg(), flowx::expr::Context{{}, dac.get(), &redis(), std::move(vars)});
  }
  // prev.#$tableData is a record reference (id plus _tableName). Paths below it are read from the
  // record that TableDataService Get answers, and they need #project.
  json Vars() {
    return {{"#project", project},
            {"prev", {{"count", 5}, {"list", {1, 2}}, {"obj", {{"k", "x"}}}, {"#$tableData", {{"id", "rec1"}, {"_tableName", "t1"}}}}}};
  }
  // The value, or the error's text.
  json Eval(const Visitor& v, const std::string& tmpl, const json& vars, size_t from = 0) {
    // Any std::exception becomes "error: " plus its text, so a case can expect either a value or
    // an error in the same json field.
    try {
      return Build(v, tmpl, from)->Call(Ctx(vars));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
};

// The same variables give different forms by position. A piece that is the whole template yields
// the value (5 as a number); one at the start or end yields raw JSON text; one in the middle
// yields parsed JSON; one inside a quoted JSON string yields text escaped for that string. Blanks
// inside the braces become part of the path and find nothing.
TEST_P(Expressions, PreviousNodeByPosition) {
  Answer("/core.TableDataService/Get", R"({"id":"rec1","name":"pump"})");
  struct Case {
    std::string tmpl;
    size_t from;
    json want;
  } cases[] = {
      {"{{prev.count}}", 0, 5.0},
      {"a {{prev.count}}", 2, 5.0},
      {"{{prev.list}} b", 0, "[1,2]"},
      {"b {{prev.list}} c", 2, json({1.0, 2.0})},
      {R"({"v":"{{prev.obj}}"})", 6, R"({\"k\":\"x\"})"},
      {"{{prev.#$tableData.name}}", 0, "pump"},
      {"{{prev.#$tableData}}", 0, json({{"_tableName", "t1"}, {"id", "rec1"}})},
      {"{{prev.missing}}", 0, "error: 模版[prev.missing]变量未找到"},
      {"{{ prev.count }}", 0, "error: 模版[ prev.count ]变量未找到"},
      {"{{prev.#$other}}", 0, "error: 变量[prev.#$other]配置格式不正确"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(kPrev, c.tmpl, Vars(), c.from), c.want) << c.tmpl;
  EXPECT_EQ(Eval(kPrev, "{{prev.#$tableData.missing}}", Vars()),
            "error: 项目[" + project + "]变量[prev.#$tableData.missing]变量不存在");
  json noProject = Vars();
  noProject.erase("#project");
  // Without #project a record path fails, while a plain prev path still resolves.
  EXPECT_EQ(Eval(kPrev, "{{prev.#$tableData.name}}", noProject), "error: 项目id变量为空");
  EXPECT_EQ(Eval(kPrev, "{{prev.count}}", noProject), 5.0);
  // A quoted value that holds a backslash reads back as it was.
  json vars = Vars();
  vars["prev"]["obj"] = {{"p", "a\\b\"c"}};
  const json quoted = Eval(kPrev, R"({"v":"{{prev.obj}}"})", vars, 6);
  // Wrapping the result back in the quotes and parsing it yields the dump of obj, so exactly one
  // level of JSON string escaping was applied.
  EXPECT_EQ(json::parse("{\"v\":\"" + quoted.get<std::string>() + "\"}")["v"], vars["prev"]["obj"].dump());
}

// A list or object at the template's start or end comes back exactly as the variables hold it:
// member order, blanks and number forms kept. Index segments too large for an index find nothing.
TEST_P(Expressions, PreviousNodeTextAsWritten) {
  const std::string vars =
      R"({"#project":"p1","prev":{"obj":{"z":1.50,"a":[ 1e2 ,"x\"}"],"a":"dup"},"list":[3, {"k":[]}]}})";
  // Handing the string straight to Ctx skips a json round trip, which would reformat 1.50 and 1e2
  // and drop the duplicate key "a".
  auto eval = [&](const std::string& tmpl, size_t from) -> json {
    try {
      return Build(kPrev, tmpl, from)->Call(Ctx(vars));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  struct Case {
    std::string tmpl;
    size_t from;
    json want;
  } cases[] = {
      {"{{prev.obj}} b", 0, R"({"z":1.50,"a":[ 1e2 ,"x\"}"],"a":"dup"})"},
      {"b {{prev.list}}", 2, R"([3, {"k":[]}])"},
      {"{{prev.list.1}}!", 0, R"({"k":[]})"},
      {"{{prev.list.1.k}}!", 0, "[]"},
      {"b {{prev.obj.a}} c", 2, "dup"},
      {R"({"v":"{{prev.list}}"})", 6, R"([3, {\"k\":[]}])"},
      {"{{prev.list.99999999999999999999999}}", 0, "error: 模版[prev.list.99999999999999999999999]变量未找到"},
      {"{{prev.list.2}}", 0, "error: 模版[prev.list.2]变量未找到"},
  };
  // "{{prev.obj.a}}" in the middle resolves to "dup", the later of the two "a" members. An index
  // too large for any integer and one past the list's end both end in the not-found error.
  for (const auto& c : cases) EXPECT_EQ(eval(c.tmpl, c.from), c.want) << c.tmpl;
}

TEST_P(Expressions, TimeAndSystemVariable) {
  const auto now = kit::timex::Time::Now().Local();
  EXPECT_EQ(Eval(kTime, "{{#$time.date}}", Vars()), now.Format("2006-01-02"));
  // Unlike previous-node paths, blanks around the time field are allowed.
  EXPECT_EQ(Eval(kTime, "{{#$time .date }}", Vars()), now.Format("2006-01-02"));
  EXPECT_EQ(Eval(kTime, "{{#$time}}", Vars()).get<std::string>().substr(0, 10), now.Format("2006-01-02"));
  // A bare #$time is 19 characters long, and its first ten characters are today's date.
  EXPECT_EQ(Eval(kTime, "{{#$time}}", Vars()).get<std::string>().size(), 19u);
  // With no #project the system-variable lookup fails before any answer is needed.
  EXPECT_EQ(Eval(kVariable, "{{#$systemVariable.limit}}", json::object()), "error: 项目id变量为空");
  Answer("/core.SystemVariableService/Get", R"({"id":"limit","type":"number","value":7})");
  // The answered variable has type number, so 7 comes back as a number; blanks around the name are
  // ignored.
  EXPECT_EQ(Eval(kVariable, "{{#$systemVariable. limit }}", Vars()), 7.0);
}

TEST_P(Expressions, Scripts) {
  const std::string tmpl = "{# {{prev.count}} + 1 #}";
  ExprPtr inner = Build(kPrev, tmpl, 0);
  // The inner variable is built first and handed over as the script's child, as a parser would do.
  ExprPtr script = Build(kScript, tmpl, 0, {inner});
  const auto children = script->Children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->Content(), " ");
  EXPECT_EQ(children[1]->Variable(), "prev.count");
  EXPECT_EQ(children[2]->Content(), " + 1 ");
  // The trailing text starts after "{# " (3 characters) and "{{prev.count}}" (14 characters): 3 +
  // 14 = 17.
  EXPECT_EQ(children[2]->Start(), 17);
  // prev.count is 5, so the script evaluates 5 + 1.
  EXPECT_EQ(script->Call(Ctx(Vars())), 6.0);

  const std::string quoted = "{# '{{prev.count}}' #}";
  // A variable inside a quoted script string is refused with a template-expression error naming
  // the whole script.
  EXPECT_EQ(FailureText([&] { Build(kScript, quoted, 0, {Build(kPrev, quoted, 0)})->Call(Ctx(Vars())); }),
            "脚本 " + quoted + " 模版表达式错误");
  EXPECT_EQ(Eval(kScript, "{# 1 + 2 #}", Vars()), 3.0);
  // A script that does not parse throws kit::errors::ResponseError carrying code 100040003;
  // reaching ADD_FAILURE means nothing was thrown.
  try {
    Build(kScript, "{# 1 + #}", 0)->Call(Ctx(Vars()));
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Code(), 100040003);
  }
}

TEST(Visitors, MarkersAndSyntax) {
  EXPECT_EQ(Visitors().size(), 4u);
  const StartFound none = kScript.FindStart("1 + 2");
  EXPECT_EQ(none.startIndex, -1);
  EXPECT_EQ(none.nextIndex, -1);
  EXPECT_FALSE(none.exist);
  EXPECT_EQ(FailureText([] { kScript.FindEnd("1 + 2"); }), "syntax: not found the suffix '#}' of script expression in '1 + 2'");
  EXPECT_EQ(FailureText([] { kPrev.FindEnd("a"); }), "syntax: not found the suffix '}}' of previous node variable expression in 'a'");
  const StartFound at = kTime.FindStart("x {{#$time}}");
  EXPECT_EQ(at.startIndex, 2);
  // startIndex points at "{{" (2) and nextIndex just past "#$time" (10), where the end search
  // begins.
  EXPECT_EQ(at.nextIndex, 10);
  // A node with one constant child; both single-variable visitors refuse it, naming the node's
  // start 3 and its text.
  Node n{3, 13, "{{#$time}}", "abc{{#$time}}", {newConstExpr("x", 8)}};
  EXPECT_EQ(FailureText([&] { kTime.Visit(n); }),
            "syntax: system variable expression at position 3 '{{#$time}}' cannot contains sub-expressions");
  EXPECT_EQ(FailureText([&] { kPrev.Visit(n); }),
            "syntax: previous node variable expression at position 3 '{{#$time}}' cannot contains sub-expressions");
}

// The script engine's threads stop before the interpreter library is unloaded at exit.
class EngineStop : public ::testing::Environment {
 public:
  void TearDown() override { jsengine::Shutdown(); }
};
// AddGlobalTestEnvironment takes ownership; binding its result to a namespace-scope constant
// registers the environment during static initialisation, before the tests run.
const auto* const kEngineStop = ::testing::AddGlobalTestEnvironment(new EngineStop);

// Runs the fixture against a single redis; KindName names the parameter in the test names.
INSTANTIATE_TEST_SUITE_P(Redis, Expressions, ::testing::Values(RedisKind::kSingle), KindName);

}  // namespace
