// Message catalogues by language: one YAML file per language in a locale directory, named by its
// language tag with ".yaml", each a map from message id (the decimal error code) to message text.
// The texts may hold template fields ({{.Name}}) filled from the error's template data.
//
// Loaded once at start-up and only read afterwards, so one Catalogues is shared by every request
// and call (HTTP localisation middleware and gRPC error translation alike).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::i18n {

// The language of requests that name none, or one without a catalogue.
inline constexpr std::string_view kDefaultLanguage = "zh";

class Catalogues {
 public:
  using Messages = std::map<std::string, std::string, std::less<>>;

  // Loads every file of dir (sub-directories are left alone) in file-name order. Throws
  // std::runtime_error naming the cause when the directory cannot be listed, a file name (less a
  // trailing ".yaml") is not a language tag, or a catalogue cannot be read or parsed. A
  // catalogue's text is never quoted in the error. Each file is loaded under its name's canonical
  // tag ("zh_CN.yaml" as "zh-CN"); of two files with one tag the later replaces the earlier.
  static std::shared_ptr<const Catalogues> LoadDir(const std::string& dir);

  // Built from messages per canonical tag text, in the given order (tests, embedded catalogues).
  explicit Catalogues(std::vector<std::pair<std::string, Messages>> languages);

  // The canonical tag texts of the loaded catalogues, in file-name order.
  const std::vector<std::string>& Languages() const { return order_; }
  // True when a catalogue is loaded for exactly this text ("zh" only when a file for it exists).
  bool HasCatalogue(std::string_view lang) const;

  // The language text of an Accept-Language header: the canonical text of the loaded tag that
  // matches it best; the first loaded tag when nothing matches or the header cannot be parsed;
  // "" when nothing is loaded.
  std::string MatchAcceptLanguage(std::string_view header) const;

  // The catalogue key a language text selects: the text itself when a catalogue has exactly that
  // key, else "zh".
  std::string Select(std::string_view lang) const;

  // The message of id for the selected language (see Select), else the Chinese one, with its
  // template fields filled from data; none when neither catalogue holds the id.
  std::optional<std::string> Lookup(std::string_view lang, std::string_view id,
                                    const std::optional<nlohmann::json>& data = std::nullopt) const;

  // The message of id in the catalogue loaded for exactly this language text, with no fall-back
  // to another language; none when that catalogue or its entry is missing.
  std::optional<std::string> LookupExact(std::string_view lang, std::string_view id,
                                         const std::optional<nlohmann::json>& data = std::nullopt) const;

 private:
  const Messages* Find(std::string_view lang) const;

  std::vector<std::string> order_;
  std::map<std::string, Messages, std::less<>> by_lang_;
};

// Fills "{{.Name}}" fields (blanks inside the braces allowed) from the members of data, written
// as %v writes them; a missing member gives "<no value>". Other text is kept.
std::string FillTemplate(std::string_view text, const std::optional<nlohmann::json>& data);

// True when path names an existing file or directory (localisation is on then).
bool PathExists(const std::string& path);

}  // namespace kit::i18n
