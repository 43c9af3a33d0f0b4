// The profiling routes: an index, the command line, a CPU profile in pprof format (gperftools)
// and symbol look-up for the pprof tool.
//
//   GET  <group>/             index of the profiles
//   GET  <group>/cmdline      the command line, arguments separated by NUL
//   GET  <group>/profile      CPU profile over ?seconds=N (default 30), application/octet-stream
//   GET  <group>/symbol       "num_symbols: 1"
//   POST <group>/symbol       "0xADDR+0xADDR..." in the body or query: one "0xADDR name" a line
//   GET  <group>/<other>      404 "Unknown profile"
#pragma once

#include "kit/httpserver/router.h"

namespace kit::httpserver {

// Registers the routes on group (mounted at the route prefix followed by "/pprof").
void RegisterPprof(RouterGroup group);

}  // namespace kit::httpserver
