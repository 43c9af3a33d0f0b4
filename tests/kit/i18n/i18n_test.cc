// Language tags, Accept-Language matching and catalogue look-ups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "kit/i18n/catalogue.h"
#include "kit/i18n/language.h"

namespace kit::i18n {
namespace {

// Underscores count as separators and each subtag takes its canonical case, so "zh_hant_tw"
// becomes "zh-Hant-TW". File names, single letters, a trailing hyphen and a bare "x" are refused.
TEST(Tags, ParseAndCanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> canonical;
  } cases[] = {
      {"en", "en"},          {"EN-us", "en-US"},        {"zh_hant_tw", "zh-Hant-TW"},
      {"es-419", "es-419"},  {"de-CH-1901", "de-CH-1901"}, {"en-US-x-test", "en-US-x-test"},
      {"README.md", {}},     {"README", {}},           {"", {}},
      {"e", {}},             {"en-", {}},              {"en-US-x", {}},
      {"zh.yml", {}},
  };
  for (const auto& c : cases) {
    auto t = ParseTag(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(t->String(), *c.canonical);
    }
  }
}

TEST(Tags, AcceptLanguageMatch) {
  using M = Catalogues::Messages;
  // en, the first catalogue listed, is the fallback when nothing in the header matches.
  Catalogues cats({{"en", M{}}, {"zh", M{}}, {"zh-Hant", M{}}});
  struct Case {
    std::string header, lang;
  } cases[] = {
      {"en-US,en;q=0.9", "en"},
      {"fr;q=1, zh-TW;q=0.8", "zh-Hant"},
      {"zh-CN", "zh"},
      {"de, *;q=0.5", "en"},           // nothing matches: the first loaded
      {"en;q=0, zh;q=0.3", "zh"},      // weight 0 is refused
      {"en;q=abc", "en"},              // unparsable: the first loaded
      {"zh;q=0.2,en;q=0.8", "en"},
  };
  // Weights decide, not order, so "zh;q=0.2,en;q=0.8" picks en. A region can reach a script
  // catalogue, as "zh-TW" reaches zh-Hant.
  for (const auto& c : cases) EXPECT_EQ(cats.MatchAcceptLanguage(c.header), c.lang) << c.header;
  // With no catalogues there is nothing to fall back to, so the result is empty.
  EXPECT_EQ(Catalogues(std::vector<std::pair<std::string, M>>{}).MatchAcceptLanguage("en"), "");
}

TEST(Catalogue, LookupFallsBackToChinese) {
  Catalogues cats({{"en", {{"1", "one"}, {"3", "{{.n}} items, {{ .missing }}, {{other}}"}}},
                   {"zh", {{"1", "一"}, {"2", "二"}}}});
  EXPECT_EQ(cats.Select("en"), "en");
  // Select takes a loaded tag only as written; "en-US" and the empty tag go to zh.
  EXPECT_EQ(cats.Select("en-US"), "zh");
  EXPECT_EQ(cats.Select(""), "zh");
  EXPECT_EQ(cats.Lookup("en", "1"), "one");
  // Missing keys and unknown languages fall back to the zh catalogue; the result is nullopt when
  // zh lacks the key too.
  EXPECT_EQ(cats.Lookup("en", "2"), "二");
  EXPECT_EQ(cats.Lookup("fr", "1"), "一");
  EXPECT_EQ(cats.Lookup("en", "9"), std::nullopt);
  // 2.0 prints as 2, a missing dotted name as "<no value>", and a name without the dot stays as
  // written.
  EXPECT_EQ(cats.Lookup("en", "3", nlohmann::json{{"n", 2.0}}), "2 items, <no value>, {{other}}");
  // The exact look-up stays in the named catalogue.
  EXPECT_EQ(cats.LookupExact("en", "1"), "one");
  EXPECT_EQ(cats.LookupExact("en", "2"), std::nullopt);
  EXPECT_EQ(cats.LookupExact("fr", "1"), std::nullopt);
  EXPECT_EQ(cats.LookupExact("en", "3", nlohmann::json{{"n", 2.0}}), "2 items, <no value>, {{other}}");
  EXPECT_TRUE(cats.HasCatalogue("zh"));
  EXPECT_FALSE(Catalogues({{"en", Catalogues::Messages{}}}).HasCatalogue("zh"));
}

TEST(Catalogue, LoadDirLoadsEachFileUnderItsCanonicalTag) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the first remove_all clears whatever an earlier
  // run left behind.
  fs::path dir = fs::temp_directory_path() / ("i18n-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  write("zh_CN.yaml", "\"1\": 一\n");
  write("en", "\"1\": first\n");
  write("en.yaml", "\"1\": second\n");  // same tag, later in name order: replaces the first
  // Files in subdirectories are not loaded, so this unparsable one does not fail the load.
  write("sub/ignored.yaml", "not: [a tag");
  auto cats = Catalogues::LoadDir(dir.string());
  EXPECT_EQ(cats->Languages(), (std::vector<std::string>{"en", "zh-CN"}));
  EXPECT_EQ(cats->LookupExact("zh-CN", "1"), "一");
  EXPECT_EQ(cats->LookupExact("en", "1"), "second");
  // A file name that is not a tag fails the whole load, not just that one file.
  write("no tag!.yaml", "");
  EXPECT_THROW(Catalogues::LoadDir(dir.string()), std::runtime_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kit::i18n
