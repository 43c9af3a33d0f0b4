/*
 * Implements the router as one segment tree per HTTP method. AddRoute walks or grows the tree and
 * leaves a pointer to the Route where the pattern ends. routes_ owns every Route, so those
 * pointers live as long as the engine. Lookup searches depth-first with backtracking. ServeHTTP
 * runs the matched chain, redirects a trailing-slash miss, or runs the no-route chain, and turns
 * anything thrown into a 500.
 */
#include "kit/httpserver/router.h"

#include <stdexcept>

#include "kit/logger/logger.h"

namespace kit::httpserver {

// A registered route: its description and its full chain, with the group's middlewares first and
// then the route's own handlers.
struct Engine::Route {
  RouteInfo info;
  HandlersChain chain;
};

// One path position in a method's tree. It holds static children keyed by exact segment text, at
// most one parameter child whose name every pattern must share at this position, a catch-all route
// ending here, and the route that ends exactly here.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_name;
  const Route* route = nullptr;
};

struct Engine::Match {
  const Route* route = nullptr;
  std::vector<RouteParam> params;
};

namespace {

// The segments of a path that begins with "/": "/a/b" -> a, b; "/" -> ""; "/a/" -> a, "".
// offsets[i] is where segment i begins in path.
void SplitPath(std::string_view path, std::vector<std::string_view>& segs,
               std::vector<std::size_t>& offsets) {
  // start = 1 skips the leading '/'. A trailing '/' yields an empty last segment: "/a/" gives "a"
  // at offset 1 and "" at offset 3, so "/a" and "/a/" are different routes.
  std::size_t start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.push_back(path.substr(start, i - start));
      offsets.push_back(start);
      start = i + 1;
    }
  }
}

// The redirect target for a path that matches only with its trailing slash toggled, built from
// the path as received so that nothing decoded (CR, LF, "?", "#") reaches the Location header.
// A decoded trailing "/" was either "/" or an escaped "%2F". Leading slashes and backslashes
// collapse into one, so the target can never name another host ("//host/...").
std::string RedirectTarget(std::string_view raw_path, bool drop_slash) {
  std::string out(raw_path);
  if (!drop_slash) {
    out += '/';
  } else if (!out.empty() && out.back() == '/') {
    out.pop_back();
  } else if (out.size() >= 3) {
    out.resize(out.size() - 3);
  }
  std::size_t lead = out.find_first_not_of("/\\");
  return "/" + (lead == std::string::npos ? std::string() : out.substr(lead));
}

bool IsWildcardName(std::string_view name) {
  // A name must be non-empty and free of ':', '*' and '/', so ":" or "*" alone fails registration.
  if (name.empty()) return false;
  for (char c : name) {
    if (c == ':' || c == '*' || c == '/') return false;
  }
  return true;
}

}  // namespace

std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  // For example, ("/driver", "x") and ("/driver/", "/x") both give "/driver/x", and ("/driver",
  // "") keeps "/driver" unchanged.
  if (relative.empty()) return std::string(absolute);
  std::string out(absolute);
  bool a_slash = !out.empty() && out.back() == '/';
  bool r_slash = relative.front() == '/';
  if (a_slash && r_slash) {
    out.append(relative.substr(1));
  } else if (!a_slash && !r_slash) {
    out += '/';
    out.append(relative);
  } else {
    out.append(relative);
  }
  if (out.empty()) out = "/";
  return out;
}

// ---- RouterGroup -------------------------------------------------------------------------------

RouterGroup& RouterGroup::Use(HandlerFunc handler) {
  handlers_.push_back(std::move(handler));
  // Only the engine's own Use rebuilds the no-route chain, so engine middlewares added even after
  // NoRoute run in front of it. A sub-group's middlewares never reach the no-route answer.
  if (static_cast<RouterGroup*>(engine_) == this) engine_->RebuildNoRoute();
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) const {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative,
                         HandlersChain handlers, RouteOptions options) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, relative), std::move(chain), options);
}

// ---- Engine ------------------------------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}) {}
// Defined here, where Route and Node are complete, because the engine holds unique_ptrs to them.
Engine::~Engine() = default;

void Engine::SetMode(std::string_view mode) {
  if (mode.empty()) mode = "debug";
  if (mode != "debug" && mode != "release" && mode != "test") {
    throw std::invalid_argument("运行模式 " + std::string(mode) +
                                " 无效，可选值为 debug、release、test");
  }
  mode_ = std::string(mode);
}

void Engine::NoRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  RebuildNoRoute();
}

void Engine::RebuildNoRoute() {
  all_no_route_ = handlers_;
  for (const auto& h : no_route_) all_no_route_.push_back(h);
}

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain chain,
                      RouteOptions options) {
  auto fail = [&](const std::string& why) {
    throw std::invalid_argument("路由 " + std::string(method) + " " + path + " 注册失败: " + why);
  };
  if (method.empty()) fail("请求方法为空");
  if (path.empty() || path[0] != '/') fail("路径必须以 / 开头");
  if (chain.empty()) fail("没有处理函数");

  auto route = std::make_unique<Route>();
  route->info = RouteInfo{std::string(method), path, options.Public};
  route->chain = std::move(chain);

  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();

  std::vector<std::string_view> segs;
  std::vector<std::size_t> offsets;
  SplitPath(path, segs, offsets);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg[0] == ':') {
      std::string_view name = seg.substr(1);
      if (!IsWildcardName(name)) fail("参数名无效");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        fail("参数 :" + std::string(name) + " 与已有参数 :" + node->param_name + " 冲突");
      }
      node = node->param.get();
    } else if (!seg.empty() && seg[0] == '*') {
      std::string_view name = seg.substr(1);
      if (!IsWildcardName(name)) fail("参数名无效");
      if (i + 1 != segs.size()) fail("通配参数只能位于路径末尾");
      if (node->catch_all != nullptr) fail("路由已注册");
      node->catch_name = std::string(name);
      node->catch_all = route.get();
      // The catch-all is kept on its parent node, so no node remains for a plain route to be set
      // on.
      node = nullptr;
      break;
    } else {
      if (seg.find_first_of(":*") != std::string_view::npos) fail("参数必须占据整个路径段");
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (node != nullptr) {
    // A second registration of the same method and pattern fails here. "/a" and "/a/" do not
    // collide, because their last segments differ.
    if (node->route != nullptr) fail("路由已注册");
    node->route = route.get();
  }
  if (mode_ == "debug") {
    logger::Debugf("[HTTP-debug] %-6s %-25s --> %d handlers", route->info.Method, path,
                   static_cast<int64_t>(route->chain.size()));
  }
  routes_.push_back(std::move(route));
}

bool Engine::Lookup(std::string_view method, const std::string& path, Match& out) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return false;
  struct Walker {
    std::string_view path;
    std::vector<std::string_view> segs;
    std::vector<std::size_t> offsets;
    std::vector<RouteParam>& params;

    // Depth-first: static, then parameter, then catch-all, backtracking on a dead end.
    const Route* Walk(const Node* node, std::size_t i) {
      if (i == segs.size()) return node->route;
      std::string_view seg = segs[i];
      if (auto it = node->statics.find(seg); it != node->statics.end()) {
        if (const Route* r = Walk(it->second.get(), i + 1)) return r;
      }
      // A parameter never matches an empty segment, so "/u/:id" does not match "/u/". On a dead
      // end its value is popped, so out.params holds only the matched route's values.
      if (node->param && !seg.empty()) {
        params.push_back({node->param_name, std::string(seg)});
        if (const Route* r = Walk(node->param.get(), i + 1)) return r;
        params.pop_back();
      }
      if (node->catch_all != nullptr) {
        params.push_back({node->catch_name, std::string(path.substr(offsets[i] - 1))});
        return node->catch_all;
      }
      return nullptr;
    }
  };
  Walker w{path, {}, {}, out.params};
  SplitPath(path, w.segs, w.offsets);
  out.route = w.Walk(tree->second.get(), 0);
  return out.route != nullptr;
}

void Engine::ServeHTTP(Context& c) const {
  try {
    if (!c.Valid()) {
      c.String(400, "400 Bad Request");
      return;
    }
    Match m;
    if (Lookup(c.Method(), c.Path(), m)) {
      // The chain pointer stays valid because the Route lives in routes_ for the engine's whole
      // life.
      c.Reset(this, &m.route->chain, m.route->info, std::move(m.params));
      c.Next();
      return;
    }
    // The root path and CONNECT are never redirected. Otherwise "/a/" is tried as "/a" and "/a" as
    // "/a/", and a match sends the client there with its query kept.
    if (redirect_trailing_slash_ && c.Method() != "CONNECT" && c.Path() != "/") {
      std::string alt = c.Path();
      if (alt.back() == '/') {
        alt.pop_back();
      } else {
        alt += '/';
      }
      Match tsr;
      if (Lookup(c.Method(), alt, tsr)) {
        std::string target = RedirectTarget(c.RawPath(), alt.size() < c.Path().size());
        if (!c.RawQuery().empty()) target += "?" + std::string(c.RawQuery());
        // 307 makes the client repeat a non-GET method and its body.
        c.Redirect(c.Method() == "GET" ? 301 : 307, target);
        return;
      }
    }
    c.Reset(this, &all_no_route_, {}, {});
    c.Next();
    // When the no-route handlers write nothing, the engine answers with the bare 404.
    if (!c.Written()) c.String(404, "404 page not found");
  } catch (const std::exception& e) {
    logger::WithContext(c.Ctx()).Errorf("[panic]: %s", e.what());
    c.Res().clear();
    c.String(500, "500 Internal Server Error");
  } catch (...) {
    logger::WithContext(c.Ctx()).Errorf("[panic]: %s", "unknown error");
    c.Res().clear();
    c.String(500, "500 Internal Server Error");
  }
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->info);
  return out;
}

}  // namespace kit::httpserver
