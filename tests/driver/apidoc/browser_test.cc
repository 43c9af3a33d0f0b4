// The documentation page in a real browser: a headless Chromium opens the page of a running
// server with the service's document registered, and the rendered page lists the operations of
// the driver group. The browser reaches nothing but 127.0.0.1.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/apidoc/support.h"
#include "driver/router/api_doc.h"
#include "kit/httpserver/support.h"

namespace drvsvc::router::testing {
namespace {

namespace fs = std::filesystem;
namespace http = kit::httpserver::testing;

// CHROMIUM names the browser; else "chromium" on the PATH. Empty when there is none.
std::string FindChromium() {
  // An explicit CHROMIUM wins as given, without the access check; only the PATH search tests that
  // the file is executable.
  if (const char* c = std::getenv("CHROMIUM"); c && *c) return c;
  const char* path = std::getenv("PATH");
  // A missing PATH reads as empty, so the loop runs no times and the result is empty.
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / "chromium";
    // An empty PATH entry is skipped rather than taken as the current directory; the first
    // executable hit in PATH order wins.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// status stays -1 when the temporary directory or popen fails, or when the browser did not exit
// normally.
struct Browser {
  int status = -1;
  std::string dom;
  std::string log;  // the browser's standard error
};

// The page's DOM after its scripts ran (virtual time lets the page fetch its document first).
Browser DumpDom(const std::string& chromium, const std::string& url) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/apidoc-browser.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return {};
  const fs::path profile = fs::path(dir) / "profile";
  const fs::path errors = fs::path(dir) / "stderr";
  // timeout bounds a hung browser; a timed-out run exits nonzero, which the test reports with the
  // log.
  std::string cmd = "timeout 120 '" + chromium + "' --headless --disable-gpu --disable-dev-shm-usage";
  // Chromium will not run its sandbox as root, so the flag is added only for euid 0.
  if (::geteuid() == 0) cmd += " --no-sandbox";
  cmd += " --user-data-dir='" + profile.string() + "'" +
         " --no-first-run --no-default-browser-check --disable-extensions --disable-default-apps"
         " --disable-background-networking --disable-component-update --disable-sync"
         " --disable-domain-reliability --metrics-recording-only --no-pings"
         " --host-resolver-rules='MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'"
         " --virtual-time-budget=30000 --dump-dom '" + url + "' 2>'" + errors.string() + "'";
  Browser b;
  if (FILE* out = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    // Standard output carries only the dumped DOM, read to end of file; standard error goes to the
    // file instead.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) b.dom.append(buf, n);
    const int st = ::pclose(out);
    // pclose gives the wait status; only a normal exit yields an exit code.
    b.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Read after the process ends, so the file is complete; when popen failed there is no file and
  // the log stays empty.
  std::ifstream in(errors);
  b.log.assign(std::istreambuf_iterator<char>(in), {});
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(dir, ec);
  return b;
}

class DocPage : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterApiDoc();
    auto cfg = http::TestConfig();
    // Swagger turns on the /driver/swagger/ routes that both tests fetch; the engine callback adds
    // no routes of its own.
    cfg.Swagger = true;
    srv_ = std::make_unique<http::Running>(cfg, "/driver", [](kit::httpserver::Engine&) {});
  }
  std::string Url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/driver/swagger/" + file;
  }
  std::unique_ptr<http::Running> srv_;
};

TEST_F(DocPage, ServesTheDocument) {
  auto r = http::Get(srv_->Port(), "/driver/swagger/doc.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  // The served bytes must equal the embedded document exactly.
  EXPECT_EQ(r.body, std::string(ApiDoc()));
}

TEST_F(DocPage, BrowserListsTheDriverOperations) {
  const std::string chromium = FindChromium();
  // A missing browser fails the test rather than skipping it.
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/install brings it)";
  const Browser b = DumpDom(chromium, Url("index.html"));
  ASSERT_EQ(b.status, 0) << b.log;
  // On failure only the first 2000 characters of the DOM are printed.
  ASSERT_NE(b.dom.find("swagger-ui"), std::string::npos) << b.dom.substr(0, 2000);
  EXPECT_NE(b.dom.find("驱动管理管理服务"), std::string::npos) << "the document's title is not shown";
  EXPECT_NE(b.dom.find("data-tag=\"驱动管理\""), std::string::npos) << "the driver group is not listed";

  // PathsOfTag yields one entry per operation, so the 12 are the group's operations; each one's
  // path must appear as a data-path attribute of the rendered page.
  const auto paths = PathsOfTag(Doc(), "驱动管理");
  ASSERT_EQ(paths.size(), 12u);
  for (const auto& p : paths) {
    EXPECT_NE(b.dom.find("data-path=\"" + p + "\""), std::string::npos) << "not listed: " << p;
  }
  // These summaries check that operation text is rendered, not only attributes.
  for (const auto& summary : {"执行指令", "查询驱动安装包列表", "请求代理服务", "执行数据点写入"}) {
    EXPECT_NE(b.dom.find(summary), std::string::npos) << summary;
  }
}

}  // namespace
}  // namespace drvsvc::router::testing
