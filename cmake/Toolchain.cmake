find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths below the source folder are hashed relative to it and the build folder's own path is not
  # hashed, so a clone in another folder (CI's clean checkout) reuses a developer's warm cache.
  find_program(ENV_PROGRAM env REQUIRED)
  set(_ccache ${ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

# A target's sources are compiled in batches of one unit each: the heavy headers (gRPC, Beast,
# the JSON library, the test framework) are parsed and their inline code compiled once per batch
# instead of once per file, which divides a cold build's cost by about three.
option(DRIVER_UNITY_BUILD "compile each target's sources in batches" ON)
set(CMAKE_UNITY_BUILD ${DRIVER_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)

# Line tables are enough for stack traces, sanitizer reports and profiles, and build about a
# quarter faster than full debug information (objects a fourth the size); a Debug build keeps -g.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# lld links the large test programs in about a third of the time the default linker takes.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

# Test code is compiled at -Og: a third cheaper than -O2 and still fast enough to run (what it
# tests, the libraries, keeps the build type's level). Debug builds keep -O0.
set(DRIVER_TEST_OPTIMIZE $<$<NOT:$<CONFIG:Debug>>:-Og>)

# Warnings for our own code only; generated code and third-party headers are included as SYSTEM.
set(DRIVER_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(SANITIZE)
  string(REPLACE "," ";" _sanitizers "${SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  # -O0: nothing is optimized away, so the sanitizers see every access, and the instrumented
  # build costs about half of -O2 to compile; the sanitized test programs run for seconds only.
  add_compile_options(-O0 -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
