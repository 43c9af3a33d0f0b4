// Errors of the JSON layer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kit::json {

// A value that JSON cannot hold (NaN, an infinity, a binary value).
class EncodeError : public std::runtime_error {
 public:
  explicit EncodeError(const std::string& problem) : std::runtime_error("json: " + problem) {}
};

// Bad input text, or a value that does not fit the field it is decoded into.
// The text names the problem and where it is; it quotes at most the offending character, never
// the surrounding input (configuration documents hold secrets).
class DecodeError : public std::runtime_error {
 public:
  // A syntax error at a byte offset of the input (line and column count from 1).
  DecodeError(std::string problem, size_t offset, size_t line, size_t column);
  // A value that does not fit its field; the field path is added while the error travels up.
  explicit DecodeError(std::string problem);

  const std::string& problem() const { return problem_; }
  bool has_position() const { return has_position_; }
  size_t offset() const { return offset_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // Dotted path of the field that failed ("Server.HTTP.Port"), empty for syntax errors.
  const std::string& field() const { return field_; }

  // Puts a field name or list index in front of the path; used by the record decoder.
  void PrependField(const std::string& name);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void Render();

  std::string problem_;
  bool has_position_ = false;
  size_t offset_ = 0, line_ = 0, column_ = 0;
  std::string field_;
  std::string text_;
};

}  // namespace kit::json
