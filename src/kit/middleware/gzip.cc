// Gzip compression (level 9) of whole replies.
#include <stdexcept>

#include <zlib.h>

#include "kit/middleware/middleware.h"

namespace kit::middleware {

namespace {

// Compresses the whole input in one deflate call; the stream is freed before any failure is
// thrown.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  // deflateBound is the largest output for this input length, with 32 extra bytes, so Z_FINISH is
  // expected to end in this single pass.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd, and the buffer is then cut down to it.
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(n);
  return out;
}

// The extension of a path: from the last dot after the last slash, dot included.
std::string_view Extension(std::string_view path) {
  // A dot before the last slash belongs to a directory: "/a.b/c" gives empty, "/x/y.tar.gz" gives
  // ".gz".
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

}  // namespace

HandlerFunc GzipMiddleware(const config::GZIP& settings) {
  // Both lists are copied once at build time and shared by every request.
  auto exts = std::make_shared<const std::vector<std::string>>(settings.ExcludedExtentions);
  auto paths = std::make_shared<const std::vector<std::string>>(settings.ExcludedPaths);
  return [exts, paths](Context& c) {
    // Substring tests: any Accept-Encoding containing "gzip" qualifies, while upgrades and event
    // streams are never compressed.
    bool want = c.GetHeader("Accept-Encoding").find("gzip") != std::string::npos &&
                c.GetHeader("Connection").find("Upgrade") == std::string::npos &&
                c.GetHeader("Accept").find("text/event-stream") == std::string::npos;
    if (want) {
      std::string_view ext = Extension(c.Path());
      for (const auto& e : *exts) {
        // Only the last extension is compared, exactly and case-sensitively, so ".GZ" does not
        // exclude ".gz".
        if (!ext.empty() && ext == e) want = false;
      }
      for (const auto& p : *paths) {
        if (c.Path().compare(0, p.size(), p) == 0) want = false;
      }
    }
    if (!want) return c.Next();
    // Compression happens after the handlers have run, on the complete body held in memory.
    c.Next();
    int status = c.StatusCode();
    // Informational, 204 and 304 replies and HEAD requests carry no body to compress.
    if (status < 200 || status == 204 || status == 304 || c.Method() == "HEAD") return;
    if (!c.ResponseHeader("Content-Encoding").empty()) return;  // already encoded
    c.Res().body() = Gzip(c.Res().body());
    c.Header("Content-Encoding", "gzip");
    std::string vary = c.ResponseHeader("Vary");
    // Accept-Encoding is appended to any Vary already set, such as the CORS "Origin".
    c.Header("Vary", vary.empty() ? std::string("Accept-Encoding") : vary + ", Accept-Encoding");
  };
}

}  // namespace kit::middleware
