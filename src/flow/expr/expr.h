// Template expressions of flow settings: the current time ("{{#$time}}"), a system variable of
// the project ("{{#$systemVariable.id}}"), a value of earlier flow nodes ("{{path}}", following
// references to stored records) and a JavaScript expression ("{# ... #}") that may hold
// placeholders itself. A visitor recognises its kind's markers and builds the expression from
// a node that a parser hands it; an expression yields its value when called with a call
// context that carries an evaluation Context (WithContext).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/interfaces/interfaces.h"
#include "kit/contextx/context.h"
#include "kit/redisdb/client.h"

namespace flowx::expr {

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

class Expr {
 public:
  virtual ~Expr() = default;
  // The value: texts, doubles for numbers, booleans, lists, maps, null for none. Throws.
  virtual nlohmann::json Call(const kit::contextx::Context& ctx) const = 0;
  virtual std::vector<ExprPtr> Children() const { return {}; }
  virtual std::string Content() const = 0;
  // Byte offsets into the template: Start the first character, End just past the last.
  virtual int End() const = 0;
  virtual int Start() const = 0;
  // The variable path of a previous-node expression, "" for the others.
  virtual std::string Variable() const { return ""; }
};

// What a parser hands to Visit.
struct Node {
  int start = 0;
  int end = 0;
  std::string content;           // the template from start to end, markers included
  std::string originExpression;  // the whole template
  std::vector<ExprPtr> children;
  std::string String() const;
};

struct StartFound {
  int startIndex = -1;
  int nextIndex = -1;
  bool exist = false;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // The offset just past the first end marker of text; throws when there is none.
  virtual int FindEnd(const std::string& text) const = 0;
  virtual StartFound FindStart(const std::string& text) const = 0;
  virtual ExprPtr Visit(const Node& node) const = 0;
};

class SystemTimeVisitor : public Visitor {
 public:
  int FindEnd(const std::string& text) const override;
  StartFound FindStart(const std::string& text) const override;
  ExprPtr Visit(const Node& node) const override;
};

class SystemVariableVisitor : public Visitor {
 public:
  int FindEnd(const std::string& text) const override;
  StartFound FindStart(const std::string& text) const override;
  ExprPtr Visit(const Node& node) const override;
};

class PrevNodeVariableVisitor : public Visitor {
 public:
  int FindEnd(const std::string& text) const override;
  StartFound FindStart(const std::string& text) const override;
  ExprPtr Visit(const Node& node) const override;
};

class ScriptVisitor : public Visitor {
 public:
  int FindEnd(const std::string& text) const override;
  StartFound FindStart(const std::string& text) const override;
  ExprPtr Visit(const Node& node) const override;
};

// The registered visitors, most specific first: system time, system variable, previous node,
// script. Register (before any parsing starts) appends one.
const std::vector<std::shared_ptr<const Visitor>>& Visitors();
void Register(std::shared_ptr<const Visitor> visitor);

// A literal piece of a script expression.
ExprPtr newConstExpr(std::string content, int start);

// The evaluation context.
struct Context {
  kit::contextx::Context Context;
  interfaces::DataAquisitionClient* DataClient = nullptr;  // borrowed; outlives the evaluation
  kit::redisdb::Client* RedisClient = nullptr;             // borrowed; outlives the evaluation
  std::string Variables;  // one JSON document: the flow's variables, "#project" among them
};

// ctx carrying c for the expressions.
kit::contextx::Context WithContext(const kit::contextx::Context& ctx, Context c);
// The Context stored in ctx; throws when there is none (a caller's programming error).
const Context& GetContext(const kit::contextx::Context& ctx);

}  // namespace flowx::expr
