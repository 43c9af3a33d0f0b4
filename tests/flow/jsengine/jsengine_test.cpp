/*
 * Runs the script engine with two threads on a handler that calls each bundled library (_,
 * CryptoJS, moment, Buffer, xmlJs, formulajs, iconv) and echoes its argument, then prints the
 * value and text without asserting anything.
 */
#include "flow/jsengine/jsengine.h"

#include <gtest/gtest.h>

namespace jsengine {
namespace {

TEST(Smoke, Libraries) {
  Options o;
  o.threads = 2;
  ScriptEngine engine(o);
  Context ctx;
  auto r = engine.Run(ctx, R"(function handler(x) { return [_.sum([1,2,3]), CryptoJS.MD5('a').toString(), moment(0).utc().format('YYYY'), Buffer.from('ab').toString('hex'), xmlJs.js2xml(xmlJs.xml2js('<a x="1">t</a>')), formulajs.SUM(1,2), iconv.encode('中文','gbk').toString('hex'), x]; })", {nlohmann::json{{"a", 1}}});
  std::cout << r.value.dump() << " | " << r.text << "\n";
}

}  // namespace
}  // namespace jsengine
