/*
 * Parses language tags into Tag values in canonical case, parses Accept-Language headers into
 * lists of weighted tags, and picks the closest supported tag. ParseTag splits on '-' or '_' and
 * reads, in order, a language, an optional script, an optional region, and then variants,
 * extensions and private-use subtags. ParseAcceptLanguage calls ParseTag for each entry and orders
 * the results by weight. BestMatch compares tags through InferredScript and String. The helpers
 * classify and change case one byte at a time with <cctype>.
 */
#include "kit/i18n/language.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kit::i18n {

namespace {

bool AllAlpha(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}
bool AllDigit(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
bool AllAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); });
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string Title(std::string_view s) {
  std::string out = Lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Empty segments are kept: "en--US" splits into ["en", "", "US"], and the empty subtag is later
// refused by AllAlnum.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-' || s[i] == '_') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Joins the subtags in this order: {"zh", "Hant", "TW"} gives "zh-Hant-TW".
std::string Tag::String() const {
  std::string out = language;
  for (const std::string* part : {&script, &region}) {
    if (!part->empty()) out += "-" + *part;
  }
  for (const auto& r : rest) out += "-" + r;
  return out;
}

std::string Tag::InferredScript() const {
  if (!script.empty()) return script;
  if (language == "zh") {
    // Only Chinese gets an implied script. Tags of other languages without a script both give "",
    // so the script never separates them in BestMatch.
    return (region == "TW" || region == "HK" || region == "MO") ? "Hant" : "Hans";
  }
  return {};
}

std::optional<Tag> ParseTag(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parts = Split(text);
  Tag tag;
  std::size_t i = 0;
  // Language: 2-3 letters (longer primary subtags are not in use); private use alone is refused.
  if (!AllAlpha(parts[0]) || parts[0].size() < 2 || parts[0].size() > 3) {
    return std::nullopt;
  }
  tag.language = Lower(parts[0]);
  ++i;
  // Four letters form a script written in title case ("hant" becomes "Hant"). "1994" is not a
  // script and is read later as a variant.
  if (i < parts.size() && parts[i].size() == 4 && AllAlpha(parts[i])) tag.script = Title(parts[i++]);
  // A region is two letters or three digits, as in "es-419".
  if (i < parts.size() && ((parts[i].size() == 2 && AllAlpha(parts[i])) ||
                           (parts[i].size() == 3 && AllDigit(parts[i])))) {
    tag.region = Upper(parts[i++]);
  }
  bool in_extension = false;
  for (; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Every remaining subtag must be 1 to 8 alphanumeric characters.
    if (!AllAlnum(p) || p.size() > 8) return std::nullopt;
    if (p.size() == 1) {
      // After the first singleton, the later subtags skip the variant check, so "en-u-ca-gregory"
      // parses.
      in_extension = true;  // an extension or private-use singleton; its subtags follow
    } else if (!in_extension) {
      // Variants: 5-8 characters, or 4 beginning with a digit.
      bool variant = p.size() >= 5 || (p.size() == 4 && std::isdigit(static_cast<unsigned char>(p[0])));
      if (!variant) return std::nullopt;
    }
    tag.rest.push_back(Lower(p));
  }
  // A singleton must be followed by at least one subtag.
  if (!tag.rest.empty() && tag.rest.back().size() == 1) return std::nullopt;
  return tag;
}

// Entries are split on commas, each entry's blanks are trimmed, and empty entries are skipped, so
// "en,,fr" and a trailing comma parse. An entry that fails stops the whole parse.
std::optional<std::vector<Weighted>> ParseAcceptLanguage(std::string_view header) {
  std::vector<Weighted> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view entry = Trim(header.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) {
      if (comma == header.size()) break;
      continue;
    }
    double q = 1;
    std::string_view name = entry;
    if (auto semi = entry.find(';'); semi != std::string_view::npos) {
      name = Trim(entry.substr(0, semi));
      std::string_view param = Trim(entry.substr(semi + 1));
      // Only a q parameter is accepted. "en;level=1" makes the whole header unparsable.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        return std::nullopt;
      }
      std::string_view num = Trim(param.substr(2));
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
      // The weight must be a whole number text within [0, 1]. "q=1.5" or "q=0.5x" refuses the
      // header.
      if (ec != std::errc() || p != num.data() + num.size() || q < 0 || q > 1) return std::nullopt;
    }
    // "*" is dropped only after its weight has been checked.
    if (name == "*") continue;
    auto tag = ParseTag(name);
    if (!tag) return std::nullopt;
    if (q > 0) out.push_back({std::move(*tag), q});
    if (comma == header.size()) break;
  }
  // Sorting is stable, so "fr;q=0.5, en, de" gives en, de, fr.
  std::stable_sort(out.begin(), out.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  return out;
}

// A candidate needs the same language and the same inferred script. Its score is 1, plus 2 for the
// same region, 1 for the same written script, and 4 for identical text. For wanted "zh-TW" against
// [zh, zh-Hant, zh-Hant-TW], zh is skipped (Hans against Hant), zh-Hant scores 1, and zh-Hant-TW
// scores 3, so index 2 wins. The strict ">" keeps the earliest of equal scores.
std::optional<std::size_t> BestMatch(const std::vector<Weighted>& wanted,
                                     const std::vector<Tag>& supported) {
  for (const auto& w : wanted) {
    int best_score = 0;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < supported.size(); ++i) {
      const Tag& s = supported[i];
      if (s.language != w.tag.language) continue;
      if (s.InferredScript() != w.tag.InferredScript()) continue;
      int score = 1;
      if (s.region == w.tag.region) score += 2;
      if (s.script == w.tag.script) score += 1;
      if (s.String() == w.tag.String()) score += 4;
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    // The first wanted tag with any match decides. Lower-weighted tags are tried only when the
    // higher ones match nothing.
    if (best) return best;
  }
  return std::nullopt;
}

}  // namespace kit::i18n
