// The middleware chain over real sockets: localisation, the token check against the real
// revoked-token store, gzip, CORS, the profiling routes and the documentation page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/auth/auther.h"
#include "kit/contextx/values.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/support.h"
#include "kit/httpserver/swagger.h"
#include "kit/i18n/catalogue.h"
#include "kit/middleware/middleware.h"
#include "kit/redisdb/client.h"

namespace kit::httpserver {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Each instance makes its own directory under the system temp path and deletes it on destruction.
// The name joins the process id and a counter shared by all instances, so parallel test processes,
// and several directories in one process, never meet. For example, pid 4242 gives
// http-test-4242-0, then http-test-4242-1.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("http-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  // remove_all takes the directory with every file written into it, so the next test starts from
  // an empty locale directory.
  ~TempDir() { fs::remove_all(path_); }
  void Write(const std::string& name, const std::string& text) {
    // The unnamed ofstream is closed at the end of this statement, so the file is complete before
    // a server reads the directory. A second Write under the same name replaces the text.
    std::ofstream(path_ / name) << text;
  }
  std::string Path() const { return path_.string(); }

 private:
  // Shared by every TempDir in the process; the process id in the name is what separates
  // processes.
  static inline int counter_ = 0;
  fs::path path_;
};

// Three routes for the localisation tests. err answers 400 with code 130030011, field "id" and a
// Chinese message. tmpl answers 400 with code 130030012, template data and a formatted message.
// lang answers the language the chain stored in the request's context.
void ErrRoutes(Engine& e) {
  e.GET("/p/err", [](Context& c) {
    // The code is the key looked up in the catalogue files; the answer's "id" key carries the same
    // localised text as "message", as the loop below checks.
    ginx::ResError(c, errors::New400ResponseWithField("id", 130030011, "驱动实例编号为空"));
  });
  e.GET("/p/tmpl", [](Context& c) {
    // The JSON object fills {{.id}} in a catalogue template; "%s" with "d1" builds the text used
    // when no catalogue entry exists.
    ginx::ResError(c, errors::New400ErrResponse(130030012, nlohmann::json{{"id", "d1"}}, "实例 %s 已存在", "d1"));
  });
  e.GET("/p/lang", [](Context& c) { ginx::ResSuccess(c, contextx::Language(c.Ctx())); });
}

// The order the cases show is: the lang query value first, then x-request-locale, then
// Accept-Language. An unmatched or unparsable Accept-Language gives "the first loaded" catalogue;
// a request with none of the three gets Chinese.
TEST(Localisation, LanguageChoice) {
  TempDir dir;
  // The keys are quoted so that YAML reads them as strings; the second entry is a template filled
  // from the error's data.
  dir.Write("en.yaml", "\"130030011\": instance id is empty\n\"130030012\": \"instance {{.id}} exists\"\n");
  // Chinese has no entry for 130030012, which is why tmpl?lang=zh keeps the handler's own
  // formatted message.
  dir.Write("zh.yaml", "\"130030011\": 实例编号为空\n");
  auto cfg = TestConfig();
  cfg.LocaleDir = dir.Path();
  Running srv(cfg, "/p", ErrRoutes);
  // query is appended to /p/err, headers go on the request, and message is the expected text for
  // both "message" and "id".
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string message;
  } cases[] = {
      {"?lang=en", {}, "instance id is empty"},
      {"?lang=en-US", {}, "实例编号为空"},  // no catalogue under exactly that key
      {"", {"x-request-locale: en"}, "instance id is empty"},
      {"?lang=zh", {"x-request-locale: en"}, "实例编号为空"},
      {"", {"Accept-Language: en-US,en;q=0.9"}, "instance id is empty"},
      {"", {"Accept-Language: fr-FR"}, "instance id is empty"},  // no match: the first loaded
      {"", {"Accept-Language: zh-CN,zh;q=0.9,en;q=0.5"}, "实例编号为空"},
      {"", {"Accept-Language: ;;;"}, "instance id is empty"},  // unparsable: the first loaded
      {"", {}, "实例编号为空"},
  };
  for (const auto& c : cases) {
    auto r = Get(srv.Port(), "/p/err" + c.query, c.headers);
    // The query and the first header are printed on failure to say which case broke.
    EXPECT_EQ(r.Json()["message"], c.message) << c.query << (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(r.Json()["id"], c.message);
    EXPECT_EQ(r.Json()["detail"], "驱动实例编号为空");  // the detail is never localised
  }
  // Template data fills the catalogue text; Chinese has no entry, so its own message is used.
  EXPECT_EQ(Get(srv.Port(), "/p/tmpl?lang=en").Json()["message"], "instance d1 exists");
  EXPECT_EQ(Get(srv.Port(), "/p/tmpl?lang=zh").Json()["message"], "实例 d1 已存在");
  // The lang route shows the chosen language as it is stored in the context.
  EXPECT_EQ(Get(srv.Port(), "/p/lang?lang=en").Json(), "en");
}

// A directory that exists but holds no catalogue: Accept-Language en-US is ignored, the handler's
// Chinese text is kept, and the context language is "zh".
TEST(Localisation, EmptyDirectoryMeansChinese) {
  TempDir dir;
  auto cfg = TestConfig();
  cfg.LocaleDir = dir.Path();
  Running srv(cfg, "/p", ErrRoutes);
  auto r = Get(srv.Port(), "/p/err", {"Accept-Language: en-US"});
  EXPECT_EQ(r.Json()["message"], "驱动实例编号为空");
  EXPECT_EQ(Get(srv.Port(), "/p/lang", {"Accept-Language: en-US"}).Json(), "zh");
}

// Three directories: a stray non-catalogue file and a malformed catalogue each make InitHttpServer
// throw runtime_error, while a missing directory starts a server without localisation.
TEST(Localisation, BadDirectoriesStopStartUp) {
  {
    TempDir dir;
    // A README.md is enough to refuse the directory.
    dir.Write("README.md", "hello");
    auto cfg = TestConfig();
    cfg.LocaleDir = dir.Path();
    EXPECT_THROW(InitHttpServer(cfg, Http{std::make_shared<FuncRouter>("/p", ErrRoutes), {}}),
                 std::runtime_error);
  }
  {
    TempDir dir;
    // An unterminated flow sequence, so the catalogue cannot be parsed.
    dir.Write("en.yaml", "[1, 2\n");
    auto cfg = TestConfig();
    cfg.LocaleDir = dir.Path();
    // try/catch rather than EXPECT_THROW, so that the message can be checked to name the bad file.
    try {
      InitHttpServer(cfg, Http{std::make_shared<FuncRouter>("/p", ErrRoutes), {}});
      ADD_FAILURE() << "bad catalogue accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("en.yaml"), std::string::npos) << e.what();
    }
  }
  // A locale directory that does not exist switches localisation off.
  auto cfg = TestConfig();
  cfg.LocaleDir = "/nonexistent/locales";
  Running srv(cfg, "/p", ErrRoutes);
  // Even with ?lang=en the message stays the handler's Chinese text.
  EXPECT_EQ(Get(srv.Port(), "/p/err?lang=en").Json()["message"], "驱动实例编号为空");
}

// ---- tokens ------------------------------------------------------------------------------------

class TokenTest : public ::testing::Test {
 protected:
  // Needs a reachable Redis at TEST_REDIS_ADDR, which RequireEnv reads. It builds an Auther on
  // that client, registers a swagger document, then starts a server under /driver with
  // TokenMiddleware as an extra handler in front of the routes. "root-user" is the user the
  // middleware puts into tokens it exchanges, as the spm test shows.
  void SetUp() override {
    config::Redis r;
    r.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
    db_ = redisdb::NewRedisDB(r);
    config::JWTAuth s;
    s.SigningKey = "http-test-key";
    s.Expired = 600;
    s.RedisPrefix = "http-test:";
    auth_ = auth::auther::NewAuth(db_.client, s);
    auto cfg = TestConfig();
    cfg.Swagger = true;
    // Registered before the server starts; doc.json answers exactly this text.
    swagger::Register("swagger", [] { return std::string(R"({"swagger":"2.0","basePath":"/driver"})"); });
    srv_ = std::make_unique<Running>(
        cfg, "/driver",
        [](Engine& e) {
          // Echoes the Authorization header as the handler sees it, together with the user and
          // project the middleware put in the context. This is how a replaced token becomes
          // visible.
          e.GET("/driver/whoami", [](Context& c) {
            ginx::ResSuccess(c, nlohmann::json{{"authorization", c.GetHeader("Authorization")},
                                               {"user", contextx::UserID(c.Ctx())},
                                               {"project", contextx::Project(c.Ctx())}});
          });
        },
        HandlersChain{middleware::TokenMiddleware(auth_, "root-user")});
  }
  // Stops the server at the end of each case while the Auther it uses is still alive.
  void TearDown() override { srv_.reset(); }

  // Tokens of equal claims issued in one second are equal, and the cases run in parallel
  // processes on one Redis: a case that revokes a token gives it a user of its own.
  std::string Issue(std::string_view type, const std::string& project, const std::string& user = "u1") {
    // The default user u1 is shared across cases; the result of GenerateToken is dereferenced for
    // its access token.
    return auth_->GenerateToken(Bg(), auth::Custom{std::string(type)}, project, user)->GetAccessToken();
  }
  // A context with no deadline, for calls made outside any request.
  static contextx::Context Bg() { return contextx::Context::Background(); }

  redisdb::RedisDB db_;
  std::shared_ptr<auth::Auther> auth_;
  std::unique_ptr<Running> srv_;
};

// With no token, whoami and unknown routes get 401. The swagger document passes without a token.
// Profiling needs a token but accepts one in the token query value.
TEST_F(TokenTest, NoTokenIsRefusedButDocsAndProfilingPass) {
  auto r = Get(srv_->Port(), "/driver/whoami");
  EXPECT_EQ(r.status, 401);
  // The body's code equals the HTTP status and its field is empty.
  EXPECT_EQ(r.Json(), (nlohmann::json{{"code", 401}, {"message", "未找到令牌"}, {"field", ""},
                                     {"detail", "未找到令牌"}}));
  // The token check runs before the no-route answer.
  EXPECT_EQ(Get(srv_->Port(), "/driver/no/such/route").status, 401);
  r = Get(srv_->Port(), "/driver/swagger/doc.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"swagger":"2.0","basePath":"/driver"})");
  // Profiling sits behind the token check; a token query value works for profiling tools.
  EXPECT_EQ(Get(srv_->Port(), "/driver/pprof/cmdline").status, 401);
  r = Get(srv_->Port(), "/driver/pprof/cmdline?token=" + Issue("project", "default"));
  EXPECT_EQ(r.status, 200);
  // cmdline holds the test binary's command line, so its name must appear.
  EXPECT_NE(r.body.find("kit_httpserver_test"), std::string::npos);
}

// A project token for p1 passes only with x-request-project p1; another project, or none at all,
// is refused 401.
TEST_F(TokenTest, ProjectTokenOnlyForItsProject) {
  std::string t = Issue("project", "p1");
  auto r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer " + t, "x-request-project: p1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["authorization"], "Bearer " + t);  // passes unchanged
  EXPECT_EQ(r.Json()["user"], "u1");
  EXPECT_EQ(r.Json()["project"], "p1");
  r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer " + t, "x-request-project: p2"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["message"], "无访问权限");
  r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer " + t});  // project "default"
  EXPECT_EQ(r.status, 401);
}

// An unparsable token gets code 100010001. A well-formed token that was destroyed gets 100010002
// and the message "无效令牌或者签名方法". The revoked token has a user of its own so that parallel cases are
// not affected.
TEST_F(TokenTest, InvalidAndRevokedTokens) {
  auto r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["code"], 100010001);
  std::string t = Issue("project", "p1", "u-revoked");
  // DestroyToken records the token in the revoked-token store in Redis; the next request is
  // checked against that store.
  auth_->DestroyToken(Bg(), t);
  r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer " + t, "x-request-project: p1"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["code"], 100010002);
  EXPECT_EQ(r.Json()["message"], "无效令牌或者签名方法");
  // A bad token on the documentation page is still refused.
  r = Get(srv_->Port(), "/driver/swagger/doc.json", {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(r.status, 401);
}

// An spm token issued for "platform" and sent with project p9 is replaced before the handler runs.
// The new token is a project token for p9 whose user is root-user.
TEST_F(TokenTest, SpmTokenIsExchangedForAProjectToken) {
  std::string t = Issue("spm", "platform");
  // Collects log entries written while this case runs, to check that no token text is logged.
  LogCapture log;
  auto r = Get(srv_->Port(), "/driver/whoami", {"Authorization: Bearer " + t, "x-request-project: p9"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string header = r.Json()["authorization"];
  // rfind at position 0 checks the "Bearer " prefix.
  ASSERT_EQ(header.rfind("Bearer ", 0), 0u);
  // 7 is the length of "Bearer ".
  std::string exchanged = header.substr(7);
  EXPECT_NE(exchanged, t);
  // Parsing the exchanged token with the same Auther proves it was signed with its key.
  auto user = auth_->ParseUserID(Bg(), exchanged);
  EXPECT_EQ(user.custom.TokenType, "project");
  EXPECT_EQ(user.projectID, "p9");
  EXPECT_EQ(user.userID, "root-user");
  EXPECT_EQ(r.Json()["user"], "root-user");
  // No token reaches the log.
  for (const auto& e : log.Entries()) {
    // dump() serialises the whole entry, so neither token may appear in any field.
    EXPECT_EQ(e.dump().find(t), std::string::npos);
    EXPECT_EQ(e.dump().find(exchanged), std::string::npos);
  }
}

// ---- compression, CORS, profiling, documentation -----------------------------------------------

void AssetRoutes(Engine& e) {
  // The catch-all value keeps its leading slash: /p/data.json gives "/data.json". The 2000-byte
  // pad makes the body compress to well under 200 bytes.
  e.GET("/p/*file", [](Context& c) {
    ginx::ResSuccess(c, nlohmann::json{{"file", c.Param("file")}, {"pad", std::string(2000, 'z')}});
  });
}

TEST(Gzip, CompressesWhenAskedAndNotExcluded) {
  auto cfg = TestConfig();
  cfg.GZIP.Enable = true;
  // Compression is skipped for the .png extension and for paths under /p/raw.
  cfg.GZIP.ExcludedExtentions = {".png"};
  cfg.GZIP.ExcludedPaths = {"/p/raw"};
  Running srv(cfg, "/p", AssetRoutes);
  auto r = Get(srv.Port(), "/p/data.json", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
  // The length must be that of the compressed bytes actually sent.
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  EXPECT_LT(r.body.size(), 200u);
  EXPECT_EQ(nlohmann::json::parse(Gunzip(r.body))["file"], "/data.json");
  // Cases: excluded extension, excluded path, no Accept-Encoding, an event-stream request, and a
  // path whose last segment has no extension.
  for (auto [path, headers] : {std::pair<std::string, std::vector<std::string>>{"/p/img.png", {"Accept-Encoding: gzip"}},
                               {"/p/raw/x.json", {"Accept-Encoding: gzip"}},
                               {"/p/data.json", {}},
                               {"/p/data.json", {"Accept-Encoding: gzip", "Accept: text/event-stream"}},
                               {"/p/dir.png/file", {"Accept-Encoding: gzip"}}}) {
    r = Get(srv.Port(), path, headers);
    bool compressed = r.Has("content-encoding");
    // Only the last path is compressed: its extension is empty (the dot is before the slash).
    EXPECT_EQ(compressed, path == "/p/dir.png/file") << path;
    if (!compressed) {
      // substr(2) drops "/p", leaving the catch-all value the handler echoes.
      EXPECT_EQ(nlohmann::json::parse(r.body)["file"], path.substr(2));
    }
  }
}

TEST(Cors, PreflightAndSimpleRequests) {
  auto cfg = TestConfig();
  cfg.CORS.Enable = true;
  cfg.CORS.AllowOrigins = {"http://app.example"};
  cfg.CORS.AllowMethods = {"GET", "POST"};
  cfg.CORS.AllowHeaders = {"Authorization", "x-request-project"};
  cfg.CORS.AllowCredentials = true;
  cfg.CORS.MaxAge = 600;
  Running srv(cfg, "/p", AssetRoutes);
  // A preflight carries Origin and Access-Control-Request-Method and is answered 204 from the
  // configuration, although the route has no OPTIONS handler.
  auto r = Fetch(srv.Port(), {"OPTIONS", "/p/x", {"Origin: http://app.example",
                                                  "Access-Control-Request-Method: POST"}, {}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://app.example");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST");
  // Header names come back lower-cased and are joined with commas and no spaces.
  EXPECT_EQ(r.Header("access-control-allow-headers"), "authorization,x-request-project");
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(r.Header("access-control-max-age"), "600");
  r = Get(srv.Port(), "/p/x", {"Origin: http://app.example"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://app.example");
  // Nothing is configured to expose, so the header is absent.
  EXPECT_FALSE(r.Has("access-control-expose-headers"));
  // An origin outside the list is refused 403.
  EXPECT_EQ(Get(srv.Port(), "/p/x", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Get(srv.Port(), "/p/x").status, 200);  // not a cross-origin request

  // An empty origin list, a non-HTTP scheme and an origin with no scheme are each refused by
  // InitHttpServer with invalid_argument.
  for (auto origins : {std::vector<std::string>{}, std::vector<std::string>{"ftp://x"},
                       std::vector<std::string>{"app.example"}}) {
    auto bad = TestConfig();
    bad.CORS.Enable = true;
    bad.CORS.AllowOrigins = origins;
    EXPECT_THROW(InitHttpServer(bad, Http{std::make_shared<FuncRouter>("/p", AssetRoutes), {}}),
                 std::invalid_argument);
  }
  auto all = TestConfig();
  all.CORS.Enable = true;
  all.CORS.AllowOrigins = {"*"};
  Running any(all, "/p", AssetRoutes);
  // With "*" configured, the answer is "*" for any origin.
  EXPECT_EQ(Get(any.Port(), "/p/x", {"Origin: https://anywhere"}).Header("access-control-allow-origin"), "*");
}

// With no token middleware, the profiling routes under the prefix answer directly. The index page
// mentions profile.
TEST(Profiling, RoutesUnderThePrefix) {
  Running srv(TestConfig(), "/p", AssetRoutes);
  auto r = Get(srv.Port(), "/p/pprof/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("profile"), std::string::npos);
  // Outside the chain: no trace id.
  EXPECT_FALSE(r.Has("x-trace-id"));
  r = Get(srv.Port(), "/p/pprof/profile?seconds=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  // A gperftools CPU profile begins with the legacy header: words 0, 3, 0, period, 0.
  ASSERT_GE(r.body.size(), 5 * sizeof(void*));
  // The body is read as machine words of the test's own pointer size; the size was checked above.
  const auto* words = reinterpret_cast<const std::uintptr_t*>(r.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  // The symbol route takes a POST with an address in the body.
  r = Fetch(srv.Port(), {"POST", "/p/pprof/symbol", {}, "0x1"});
  EXPECT_EQ(r.status, 200);
  // No heap route is served.
  EXPECT_EQ(Get(srv.Port(), "/p/pprof/heap").status, 404);
}

// The UI files are served under /p/swagger/ with a content type matching each extension. An
// unknown file is 404, and the bare directory redirects 301 to index.html.
TEST(Documentation, PageAndDocument) {
  auto cfg = TestConfig();
  cfg.Swagger = true;
  swagger::Register("swagger", [] { return std::string(R"({"swagger":"2.0"})"); });
  Running srv(cfg, "/p", [](Engine&) {});
  auto r = Get(srv.Port(), "/p/swagger/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Swagger UI</title>"), std::string::npos);
  r = Get(srv.Port(), "/p/swagger/swagger-initializer.js");
  // The initializer hides models and loads the document from the relative name doc.json.
  EXPECT_NE(r.body.find("defaultModelsExpandDepth: -1"), std::string::npos);
  EXPECT_NE(r.body.find("\"doc.json\""), std::string::npos);
  r = Get(srv.Port(), "/p/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/javascript");
  // Over 100000 bytes shows the real bundle is served.
  EXPECT_GT(r.body.size(), 100000u);
  EXPECT_EQ(Get(srv.Port(), "/p/swagger/favicon-32x32.png").Header("content-type"), "image/png");
  EXPECT_EQ(Get(srv.Port(), "/p/swagger/doc.json").body, R"({"swagger":"2.0"})");
  EXPECT_EQ(Get(srv.Port(), "/p/swagger/nothing.txt").status, 404);
  r = Get(srv.Port(), "/p/swagger/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/p/swagger/index.html");

  // No document under the name: 500. Swagger off: not a route.
  swagger::Register("swagger", nullptr);
  EXPECT_EQ(Get(srv.Port(), "/p/swagger/doc.json").status, 500);
  // A second server with Swagger left off.
  Running off(TestConfig(), "/p", [](Engine&) {});
  EXPECT_EQ(Get(off.Port(), "/p/swagger/index.html").status, 404);
}

}  // namespace
}  // namespace kit::httpserver
