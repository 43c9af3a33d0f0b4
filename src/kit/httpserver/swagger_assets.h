// The files of the Swagger UI distribution, embedded at build time (see CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace kit::httpserver::swagger {

struct Asset {
  std::string_view path;  // file name, "swagger-ui.css"
  std::string_view data;
};

std::span<const Asset> EmbeddedAssets();

}  // namespace kit::httpserver::swagger
