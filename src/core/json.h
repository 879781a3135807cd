#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/timeutil.h"

// The rules every stored record shares. Reading: keys match regardless of letter case, an
// exact match winning; unknown keys are ignored; absent keys and `null` keep the starting
// value (a list becomes missing on `null`); an integer field takes whole JSON numbers only.
// Writing: keys in field order, two-space indentation or compact, and <, >, &, U+2028 and
// U+2029 escaped so a file can be pasted anywhere; invalid UTF-8 becomes U+FFFD.
namespace ombrelyte::json {

using Value = nlohmann::ordered_json;

// A list that may be missing altogether (decoded from `null`), which differs from empty.
using OptionalList = std::optional<std::vector<std::string>>;

// The text as one JSON object.
Result<Value> parseObject(std::string_view text);
// The text as one JSON value of any type; the error names the byte where reading failed.
Result<Value> parseValue(std::string_view text);

// The member for a field key under the matching rule, or nullptr.
const Value* findKey(const Value& object, std::string_view key);

// Each reader leaves `target` alone when the key is absent or `null` (a list becomes
// missing on `null`) and fails on a value of the wrong type.
Status readString(const Value& object, std::string_view key, std::string& target);
Status readInt64(const Value& object, std::string_view key, std::int64_t& target);
Status readBool(const Value& object, std::string_view key, bool& target);
Status readStringList(const Value& object, std::string_view key, OptionalList& target);
// A text in RFC 3339 form; any other text is an error.
Status readTime(const Value& object, std::string_view key, std::optional<ZonedTime>& target);

// Builds one JSON object, keys in the order they are added.
class ObjectWriter {
 public:
  enum class Style { Indented, Compact };
  explicit ObjectWriter(Style style) : style_(style) {}

  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void stringList(std::string_view key, const OptionalList& value);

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
