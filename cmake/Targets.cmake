# Helpers that keep every area's CMakeLists.txt short and alike.
#
#   driver_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     a static library; src/ is its public include root, so code includes "kit/json/writer.h".
#   driver_add_test(<name> SOURCES ... [DEPS ...] LABELS <label>...)
#     a GoogleTest executable whose cases are registered with CTest under the labels.
#   driver_add_bench(<name> SOURCES ... [DEPS ...])
#     a Google Benchmark program (not a test).

function(driver_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
    target_compile_options(${name} PRIVATE ${DRIVER_TEST_OPTIMIZE})
  endif()
  target_compile_definitions(${name} PUBLIC DRIVER_VERSION="${DRIVER_VERSION}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(driver_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    message(FATAL_ERROR "test ${name} needs LABELS")
  endif()
  # A test's time-out tells a hang from a slow machine: CI may run on two busy cores, where a
  # program that takes a minute alone can take several.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS} ${DRIVER_TEST_OPTIMIZE})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(SANITIZE MATCHES "thread")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/tsan_suppressions.cc)
  endif()
  # Discovery at test time keeps the build from running every test binary.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "TZ=Asia/Shanghai")
endfunction()

function(driver_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

#   driver_add_proto_library(<name> PROTOS a.proto ... [ROOT <dir>] [DEPS ...] [GRPC])
#     generates messages (and with GRPC the stubs) at build time into the binary folder and builds
#     them as one static library. ROOT is the import root the .proto files name each other from
#     (default: the calling folder). Generated headers are included as "<path below ROOT>.pb.h".
function(driver_add_proto_library name)
  cmake_parse_arguments(A "GRPC" "ROOT" "PROTOS;DEPS;IMPORT_DIRS" ${ARGN})
  if(NOT A_ROOT)
    set(A_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(import_args -I${A_ROOT})
  foreach(d IN LISTS A_IMPORT_DIRS)
    list(APPEND import_args -I${d})
  endforeach()
  set(srcs)
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${A_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(gen ${out}/${base}.pb.cc ${out}/${base}.pb.h)
    set(plugin_args)
    if(A_GRPC)
      list(APPEND gen ${out}/${base}.grpc.pb.cc ${out}/${base}.grpc.pb.h)
      set(plugin_args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${PROTOC} ${import_args} --cpp_out=${out} ${plugin_args} ${abs}
      DEPENDS ${abs} ${PROTOC}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${gen})
  endforeach()
  add_library(${name} STATIC ${srcs})
  # Generated files share file-local names (the reflection tables), so each stays a unit of its own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  # Generated code is not instrumented, like the protobuf and gRPC runtimes it calls: the
  # sanitizer passes are about our code, and instrumenting these units tripled their cost.
  if(SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC ${A_DEPS} protobuf::libprotobuf PkgConfig::GRPCPP)
endfunction()
