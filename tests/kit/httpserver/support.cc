/*
 * Drives a server under test from the client side. Fetch and FetchKeepAlive pass each Request to
 * Perform, which sets libcurl options on a handle and fills a Reply through the OnBody and
 * OnHeader callbacks. RawExchange writes bytes straight to a socket instead. Running owns a
 * started server, LogCapture sends the logger into a string while it is alive, and the rest are
 * standalone helpers.
 */
#include "kit/httpserver/support.h"

#include <cstdlib>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <zlib.h>

#include "kit/logger/logger.h"

namespace kit::httpserver::testing {

namespace {

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Gets one header line with its CR LF still attached. For "Content-Type: text/plain\r\n" it stores
// "content-type" -> "text/plain". A repeated name keeps its last value, and a line without a
// colon, such as the blank line that ends the head, is skipped.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a 100 Continue head comes before the real one
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  r->headers[name] = value;
  return size * n;
}

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Options are set anew on each call because a reused handle keeps its earlier settings. A
// transport failure marks the test failed and returns the Reply with status 0.
Reply Perform(CURL* h, std::uint16_t port, const Request& req) {
  Reply r;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + req.path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // POST, PUT and PATCH always carry a body, so an empty one of these still goes out with zero
  // length rather than as a GET.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // GET clears the custom method so curl sends its own GET; HEAD, DELETE and other bodyless
    // methods keep their name.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  }
  // After HTTPGET, which resets it.
  curl_easy_setopt(h, CURLOPT_NOBODY, req.method == "HEAD" ? 1L : 0L);
  curl_slist* list = nullptr;
  for (const auto& hd : req.headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    ADD_FAILURE() << req.method << " " << req.path << ": " << curl_easy_strerror(rc);
    return r;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace

Reply Fetch(std::uint16_t port, const Request& req) {
  static Global g;
  CURL* h = curl_easy_init();
  // Closing the connection after the transfer gives each call a fresh one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  Reply r = Perform(h, port, req);
  curl_easy_cleanup(h);
  return r;
}

std::vector<Reply> FetchKeepAlive(std::uint16_t port, const std::vector<Request>& reqs, long* connects) {
  static Global g;
  CURL* h = curl_easy_init();
  std::vector<Reply> out;
  long total = 0;
  for (const auto& req : reqs) {
    out.push_back(Perform(h, port, req));
    long n = 0;
    // NUM_CONNECTS counts only the connections opened for the last transfer, so the total is 1
    // when every request reused the first connection.
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
    total += n;
  }
  curl_easy_cleanup(h);
  if (connects) *connects = total;
  return out;
}

std::string RawExchange(std::uint16_t port, const std::string& text, bool half_close) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  timeval limit{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  net::write(sock, net::buffer(text));
  if (half_close) sock.shutdown(net::socket_base::shutdown_send);
  std::string all;
  char buf[4096];
  // Stops at the first error: end-of-file once the server closes, or the receive timeout, which
  // keeps a silent server from blocking the loop forever.
  for (;;) {
    boost::system::error_code ec;
    std::size_t got = sock.read_some(net::buffer(buf), ec);
    all.append(buf, got);
    if (ec) break;
  }
  return all;
}

int RawStatus(const std::string& reply) {
  // For "HTTP/1.1 404 Not Found", characters 9 to 11 are "404". An HTTP/1.0 reply, or one under 12
  // bytes, gives 0, and so do non-digits through atoi.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

config::Config TestConfig() {
  config::Config cfg;
  cfg.RunMode = "test";
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.HTTP.Port = 0;
  return cfg;
}

Running::Running(const config::Config& cfg, std::string prefix, std::function<void(Engine&)> reg,
                 HandlersChain middlewares) {
  srv_ = InitHttpServer(cfg, Http{std::make_shared<FuncRouter>(std::move(prefix), std::move(reg)),
                                  std::move(middlewares)});
  srv_->Start();
}

Running::~Running() { srv_->Stop(); }

// The sink holds a reference to *out_, and this shared stream is what Entries later reads.
LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
  logger::SetFormatter("json");
  logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
}

// Swapping the sink here, before out_ is destroyed, keeps the logger from writing into a freed
// stream.
LogCapture::~LogCapture() {
  logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger::SetFormatter("");
}

std::vector<nlohmann::json> LogCapture::Entries() const {
  std::vector<nlohmann::json> v;
  std::istringstream in(out_->str());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) v.push_back(nlohmann::json::parse(line));
  }
  return v;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Z_OK means more output may follow. Z_STREAM_END ends the loop on success, and any other code,
  // such as Z_BUF_ERROR for truncated input, ends it as a failure.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a gzip stream");
  return out;
}

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; start the servers with scripts/services start redis";
    return {};
  }
  return v;
}

}  // namespace kit::httpserver::testing
