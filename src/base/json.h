#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

// The rules every stored record shares. Reading: keys match regardless of letter case, an
// exact match winning; unknown keys are ignored; absent keys and `null` keep the starting
// value (a list becomes missing on `null`); an integer field takes whole JSON numbers only.
// Writing: keys in field order, two-space indentation or compact, and <, >, &, U+2028 and
// U+2029 escaped so a file can be pasted anywhere; invalid UTF-8 becomes U+FFFD.
namespace ombrelyte::json {

// A list that may be missing altogether (decoded from `null`), which differs from empty.
using OptionalList = std::optional<std::vector<std::string>>;

// One parsed JSON object, read through the field readers below.
class Object {
 public:
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Each reader leaves `target` alone when the key is absent or `null` (a list becomes
  // missing on `null`) and fails on a value of the wrong type.
  Status readString(std::string_view key, std::string& target) const;
  Status readInt64(std::string_view key, std::int64_t& target) const;
  Status readBool(std::string_view key, bool& target) const;
  Status readStringList(std::string_view key, OptionalList& target) const;
  // A text in RFC 3339 form; any other text is an error.
  Status readTime(std::string_view key, std::optional<ZonedTime>& target) const;

 private:
  struct Impl;
  explicit Object(std::unique_ptr<Impl> impl);
  friend Result<Object> parseObject(std::string_view text);
  friend Result<std::optional<Object>> parseObjectOrNull(std::string_view text);

  std::unique_ptr<Impl> impl_;
};

// The text as one JSON object. The error of a text that is no JSON says where it breaks, as
// "JSON-Syntaxfehler in Zeile 3, Spalte 14 (bei '}')" or "… (unerwartetes Dateiende)": the
// token that cannot stand there (cut after 40 characters), lines and columns counted from 1,
// columns in characters.
Result<Object> parseObject(std::string_view text);
// The text as one JSON object, or nothing for `null`; any other value is an error, and the
// error of a text that is no JSON names the byte where reading failed.
Result<std::optional<Object>> parseObjectOrNull(std::string_view text);

// Builds one JSON object, keys in the order they are added.
class ObjectWriter {
 public:
  enum class Style { kIndented, kCompact };
  explicit ObjectWriter(Style style) : style_(style) {}

  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void stringList(std::string_view key, const OptionalList& value);
  void null(std::string_view key);
  // A nested object; in the indented style indented one step further.
  void object(std::string_view key, const ObjectWriter& value);
  void objectList(std::string_view key, const std::vector<ObjectWriter>& values);

  // The finished object, without a final newline.
  std::string finish() const;

 private:
  void member(std::string_view key, const std::string& encodedValue);

  Style style_;
  std::string body_;
};

// A JSON string literal with the escapes above.
std::string quote(std::string_view text);

}  // namespace ombrelyte::json
