// Language tags (the BCP 47 subset message catalogues are named by) and the matching of an
// Accept-Language list against the loaded languages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::i18n {

// A parsed language tag. Subtags are kept in their canonical case: language lower case, script
// title case, region upper case, everything else lower case.
struct Tag {
  std::string language;             // "en", "zh", "und"
  std::string script;               // "Hans", or ""
  std::string region;               // "US", "419", or ""
  std::vector<std::string> rest;    // variants, extensions and private use, in order

  // The canonical text: the subtags joined by "-" ("zh-Hant-TW", "en-US").
  std::string String() const;
  // The script written or implied (zh-TW -> Hant, zh -> Hans); "" when unknown.
  std::string InferredScript() const;
};

// Parses a tag; "_" is accepted as a separator. None when the text is not a language tag.
std::optional<Tag> ParseTag(std::string_view text);

// One entry of an Accept-Language list.
struct Weighted {
  Tag tag;
  double q = 1;
};

// The tags of an Accept-Language header, highest weight first (stable among equals); "*" and
// entries of weight 0 are left out. None when the header cannot be parsed.
std::optional<std::vector<Weighted>> ParseAcceptLanguage(std::string_view header);

// The index of the supported tag that best matches the wanted list, or none when nothing
// matches. A tag of another language, or of the same language in another script, does not match;
// among the matches of the most wanted tag, the closest (same region, then same script) wins, and
// the earlier supported tag among equals.
std::optional<std::size_t> BestMatch(const std::vector<Weighted>& wanted,
                                     const std::vector<Tag>& supported);

}  // namespace kit::i18n
