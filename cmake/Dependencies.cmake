# Every dependency comes from a Debian package installed by scripts/install.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread)
find_package(CLI11 CONFIG REQUIRED)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
# The engine's pkg-config file names its header folder with -isystem. CMake 3.25 makes that an
# include directory on the first configure only and, from its cache, a compile option on every
# later one: the engine's compile line changed at the second configure and it was rebuilt then.
# One form on every configure: the folder as an include directory (a system one, as the target is
# imported).
if(MOZJS_CFLAGS MATCHES "^-isystem;([^;]+)$")
  set_target_properties(PkgConfig::MOZJS PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_MATCH_1}" INTERFACE_COMPILE_OPTIONS "")
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Boost.Stacktrace, header-only, resolving frames through dladdr.
add_library(driver_stacktrace INTERFACE)
target_compile_definitions(driver_stacktrace INTERFACE BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED)
target_link_libraries(driver_stacktrace INTERFACE ${CMAKE_DL_LIBS})
