/*
 * Checks kit::gofmt's Sprintf, Sprint and Sprintln against the exact texts Go's fmt writes for the
 * same verbs, flags and values. Each test fills a table of Case pairs, where every Sprintf runs
 * while the table is built, and then compares the pairs one by one. The demo types show two ways a
 * user type gets printed. A record that declares its fields with KIT_FIELDS prints like a Go
 * struct. A ValueFormatter specialization takes over printing entirely, as for Opaque.
 */
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "kit/gofmt/gofmt.h"
#include "kit/json/reader.h"

namespace demo {
// A one-field record nested in Person, so that %+v shows a nested field name ("In:{N:7}").
struct Inner {
  int64_t N = 0;
  KIT_FIELDS(Inner, KIT_FIELD(N, "n"))
};
// Fields print in the KIT_FIELDS order. %+v labels them with the member names ("Name:Ann"), not
// the quoted keys. Nick left as nullopt prints <nil>.
struct Person {
  std::string Name;
  int Age = 0;
  std::optional<std::string> Nick;
  Inner In;
  std::vector<int> L;
  KIT_FIELDS(Person, KIT_FIELD(Name, "name"), KIT_FIELD(Age, "age"), KIT_FIELD(Nick, "nick"),
             KIT_FIELD(In, "in"), KIT_FIELD(L, "l"))
};
// A scoped enum prints as its underlying number, so kRed gives "3".
enum class Color { kRed = 3 };
// Opaque has no KIT_FIELDS, so it is printed only through the ValueFormatter specialization below.
struct Opaque {
  int v;
};
}  // namespace demo

// The formatter receives the verb and the plus flag, and width is applied to its output
// afterwards. "[%10v]" gets "opaquev3" (8 characters) and pads it with 2 spaces to reach 10.
template <>
struct kit::gofmt::ValueFormatter<demo::Opaque> {
  static void Format(std::string& out, const demo::Opaque& o, char verb, bool plus) {
    out += plus ? "opaque+" : "opaque";
    out += verb;
    out += std::to_string(o.v);
  }
};

namespace {

using kit::gofmt::Sprintf;

// got holds the text Sprintf produced when the table was built. want is the text Go prints.
struct Case {
  std::string got;
  const char* want;
};

// Expected texts are what Go's fmt.Sprintf writes for the same verbs and values.
TEST(GoFmt, ScalarsAndVerbs) {
  // 'x' + 0 promotes to int, so %q quotes it as a rune ("'x'"), as Go does for an integer. %x of
  // -255 keeps the sign outside the digits ("-ff").
  const Case cases[] = {
      {Sprintf("%s-%v-%d", "a", std::string("b"), 3), "a-b-3"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x %X %x", 255, 255, -255), "ff FF -ff"},
      {Sprintf("%#x %o %b %c", 255, 8, 5, 0x4e2d), "0xff 10 101 中"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%v %v %v %v", 1.0, 0.5, 1e6, 123456.0), "1 0.5 1e+06 123456"},
      {Sprintf("%v %v", 1e21, 1e-5), "1e+21 1e-05"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%f %.2f %e %g", 3.14159, 2.005, 1234.5, 0.000012), "3.141590 2.00 1.234500e+03 1.2e-05"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v %s", nullptr, nullptr), "<nil> %!s(<nil>)"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%q", "a\"b\n中\x01"), R"("a\"b\n中\x01")"},
      {Sprintf("%q", 'x' + 0), "'x'"},
      {Sprintf("%v", demo::Color::kRed), "3"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%v", uint8_t{200}), "200"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFmt, WidthFlagsPrecision) {
  const Case cases[] = {
      {Sprintf("[%5d]", 42), "[   42]"},
      {Sprintf("[%-5d]", 42), "[42   ]"},
      {Sprintf("[%05d]", -42), "[-0042]"},
      {Sprintf("[%+d]", 5), "[+5]"},
      {Sprintf("[%8.3f]", 3.14159), "[   3.142]"},
      {Sprintf("[%-8s]", "中文"), "[中文      ]"},
      {Sprintf("[%.2s]", "中文字"), "[中文]"},
      {Sprintf("[%6v]", true), "[  true]"},
      {Sprintf("[%02d:%02d]", 5, 7), "[05:07]"},
      {Sprintf("[%.3d]", 7), "[007]"},
      {Sprintf("[%+v]", 5), "[5]"},
      {Sprintf("[%-+.4x]", -255), "[-00ff]"},
      {Sprintf("[%#.5o]", 8), "[00010]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The largest precision Go takes, and one beyond it (held at the largest): the digits are
// padded once, not one zero at a time.
TEST(GoFmt, HugePrecisionPadsOnce) {
  // Precision is capped at 1000000 digits. 999999 gives 999998 zeros plus "7". 99999999 is held at
  // the cap: 999998 zeros plus "ff". A width of 8 below the precision adds nothing, so the size
  // stays 999999.
  EXPECT_EQ(Sprintf("%.999999d", 7), std::string(999998, '0') + "7");
  EXPECT_EQ(Sprintf("%.1000000d", -7), "-" + std::string(999999, '0') + "7");
  EXPECT_EQ(Sprintf("%.99999999x", 255), std::string(999998, '0') + "ff");
  EXPECT_EQ(Sprintf("%8.999999d", 1).size(), 999999u);
}

// A mismatched argument prints as %!verb(type=value). A missing one prints as %!verb(MISSING).
// Surplus arguments are listed after the output in one %!(EXTRA ...) group.
TEST(GoFmt, MismatchesWrittenAsGoDoes) {
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("%s", true), "%!s(bool=true)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Maps print with sorted keys even when unordered: um, built b first, gives "map[a:1 b:2]". A
// parsed JSON object prints the same way, with null as <nil>. %d on a vector applies to each
// element. A shared_ptr prints its target, and an empty one prints <nil>.
TEST(GoFmt, ContainersUntypedValuesAndRecords) {
  demo::Person p{"Ann", 30, std::nullopt, {7}, {1, 2}};
  std::unordered_map<std::string, int> um{{"b", 2}, {"a", 1}};
  const Case cases[] = {
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", um), "map[a:1 b:2]"},
      {Sprintf("%v", std::map<int, std::string>{{2, "x"}, {1, "y"}}), "map[1:y 2:x]"},
      {Sprintf("%v", kit::json::Parse(R"({"b":"x","a":1,"c":[1,2.5,null,true],"d":{}})")),
       "map[a:1 b:x c:[1 2.5 <nil> true] d:map[]]"},
      {Sprintf("%d", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", p), "{Ann 30 <nil> {7} [1 2]}"},
      {Sprintf("%+v", p), "{Name:Ann Age:30 Nick:<nil> In:{N:7} L:[1 2]}"},
      {Sprintf("%v", std::optional<int>(4)), "4"},
      {Sprintf("%v %v", std::make_shared<demo::Inner>(demo::Inner{3}), std::shared_ptr<int>()), "{3} <nil>"},
      {Sprintf("%x", std::vector<uint8_t>{0xde, 0xad}), "dead"},
      {Sprintf("%v|%+v", demo::Opaque{1}, demo::Opaque{2}), "opaquev1|opaque+v2"},
      {Sprintf("[%10v]", demo::Opaque{3}), "[  opaquev3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Exceptions and exception_ptr print their what() text, and %w prints like %v. An empty
// exception_ptr prints <nil>. A thrown non-exception value prints "unknown error".
TEST(GoFmt, ErrorsByText) {
  std::runtime_error err("连接失败");
  std::exception_ptr ep = std::make_exception_ptr(std::invalid_argument("bad arg"));
  std::exception_ptr none;
  EXPECT_EQ(Sprintf("错误: %v, %s, %w", err, ep, err), "错误: 连接失败, bad arg, 连接失败");
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::make_exception_ptr(42)), "unknown error");
  // Foreign text is an argument: its percent signs stay as they are.
  EXPECT_EQ(Sprintf("%s", "100% %d"), "100% %d");
}

// Sprint adds a space only between two adjacent operands that are both non-strings, giving "1 2"
// but "a1" and "bc". Sprintln puts a space between every operand and ends with a newline.
TEST(GoFmt, SprintAndSprintln) {
  EXPECT_EQ(kit::gofmt::Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
  EXPECT_EQ(kit::gofmt::Sprintln("a", 1, true), "a 1 true\n");
}

}  // namespace
