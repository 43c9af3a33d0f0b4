// The first program of every engine. Its value is a function that the engine calls with the
// host's natives; it defines `require`, `console` and `crypto` and returns the function that,
// after the libraries have run, adds their aliases and makes them loadable by `require`.
// The natives stay in this closure and are no globals.

#include "flow/jsengine/prelude.h"

namespace jsengine::detail {

// Returns a view of a raw string literal, so the text has static storage and the view stays valid
// for the whole process; CompileAll compiles it once as the prelude program. Inside the script, a
// top-level require (dir null) also maps './lodash' to the built-in lodash. A module's own require
// of './lodash' goes to host.resolve instead.
std::string_view PreludeSource() {
  // format fills %s, %d, %i, %f, %j, %o, %O and %c from the later arguments and appends the rest
  // with spaces: format('%s=%d', 'a', '5', 7) gives 'a=5 7'; a placeholder with no argument left
  // stays as written. require is cached under the canonical path before the module runs, so a
  // cycle gets the partial exports. The entry is dropped again when the module throws, so a later
  // require retries. Each library is registered as name, packages/name and packages/name.js,
  // skipping any the pack left undefined.
  return R"JS((function (host) {
  'use strict';
  var global = globalThis;
  var hasOwn = Object.prototype.hasOwnProperty;

  function inspect(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'function') return '[Function' + (v.name ? ': ' + v.name : '') + ']';
    if (typeof v !== 'object' || v === null) return String(v);
    if (v instanceof Error) return v.stack ? String(v) + '\n' + v.stack : String(v);
    try {
      var s = JSON.stringify(v);
      return s === undefined ? String(v) : s;
    } catch (e) {
      return String(v);
    }
  }

  function format(f) {
    var args = arguments;
    var i = 1;
    var out;
    if (typeof f !== 'string') {
      out = [];
      for (var k = 0; k < args.length; k++) out.push(inspect(args[k]));
      return out.join(' ');
    }
    out = f.replace(/%[sdifjoOc%]/g, function (m) {
      if (m === '%%') return '%';
      if (i >= args.length) return m;
      var a = args[i++];
      switch (m) {
        case '%s': return typeof a === 'object' && a !== null ? inspect(a) : String(a);
        case '%d': case '%i': return typeof a === 'object' ? 'NaN' : String(m === '%i' ? parseInt(a, 10) : Number(a));
        case '%f': return String(parseFloat(a));
        case '%j': try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
        case '%c': return '';
        default: return inspect(a);
      }
    });
    for (; i < args.length; i++) out += ' ' + inspect(args[i]);
    return out;
  }

  var util = { format: format, inspect: inspect };
  function writer() {
    return function () { host.write(format.apply(null, arguments)); };
  }
  var console = { log: writer(), info: writer(), warn: writer(), error: writer(), debug: writer() };

  var builtins = { console: console, util: util };
  var cache = {};

  function makeRequire(dir) {
    return function require(id) {
      if (typeof id !== 'string' || id === '') {
        throw new TypeError('require: the module id must be a non-empty string');
      }
      if (hasOwn.call(builtins, id)) return builtins[id];
      if (dir === null && id.slice(0, 2) === './' && hasOwn.call(builtins, id.slice(2))) {
        return builtins[id.slice(2)];
      }
      var found = host.resolve(dir, id);
      if (hasOwn.call(cache, found.path)) return cache[found.path].exports;
      var module = { id: found.path, filename: found.path, loaded: false, exports: {} };
      cache[found.path] = module;
      try {
        if (found.json) {
          module.exports = JSON.parse(found.source);
        } else {
          var fn = host.compile(found.source, found.path);
          fn.call(module.exports, module.exports, makeRequire(found.dir), module, found.path, found.dir);
        }
      } catch (e) {
        delete cache[found.path];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  global.require = makeRequire(null);
  global.console = console;
  global.crypto = {
    getRandomValues: function getRandomValues(array) { return host.random(array); }
  };

  return function finish() {
    var bufferModule = global.Buffer;
    function alias(name, get) {
      try { global[name] = get(); } catch (e) { /* a missing library leaves its alias out */ }
    }
    alias('_', function () { return global.lodash; });
    alias('CryptoJS', function () { return global.cryptoJs; });
    alias('Buffer', function () { return bufferModule.Buffer; });
    alias('formulajs', function () { return global.formulajsformulajs; });
    alias('iconv', function () { return global.iconvLite; });

    var libs = [
      ['buffer', bufferModule], ['lodash', global.lodash], ['crypto-js', global.cryptoJs],
      ['moment', global.moment], ['xml-js', global.xmlJs],
      ['formulajs', global.formulajsformulajs], ['iconv-lite', global.iconvLite]
    ];
    for (var n = 0; n < libs.length; n++) {
      if (libs[n][1] === undefined) continue;
      builtins[libs[n][0]] = libs[n][1];
      builtins['packages/' + libs[n][0] + '.js'] = libs[n][1];
      builtins['packages/' + libs[n][0]] = libs[n][1];
    }
    builtins['@formulajs/formulajs'] = global.formulajsformulajs;
  };
}))JS";
}

}  // namespace jsengine::detail
