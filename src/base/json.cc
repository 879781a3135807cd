#include "base/json.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace ombrelyte::json {

using Value = nlohmann::ordered_json;

struct Object::Impl {
  Value value;
};

namespace {

Error typeError(std::string_view key, std::string_view expected) {
  return Error{"JSON-Wert für \"" + std::string(key) + "\" ist kein " + std::string(expected)};
}

// Our records are flat; anything nested deeper is refused before it is parsed, since copying
// or printing a parsed value recurses once per level.
constexpr int kMaxDepth = 32;

bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Whether a key in the file names the (ASCII) field key once letter case is ignored in the
// Unicode sense. Besides the ASCII letters only two characters fold onto an ASCII letter:
// U+017F (long s) onto s and U+212A (Kelvin sign) onto k.
bool keyFoldsTo(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (const char k : key) {
    if (i >= name.size()) return false;
    const char want = toLowerAscii(k);
    if (name.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else {
      if (toLowerAscii(name[i]) != want) return false;
      ++i;
    }
  }
  return i == name.size();
}

// Records where parsing fails: the position after the last byte read, the lexer's text since
// its last reset and whether the input ended.
class FailureSpot : public nlohmann::json_sax<Value> {
 public:
  std::size_t end = 0;
  std::string lexed;
  bool atEnd = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) override {
    end = position;
    lexed = lastToken;
    atEnd = std::string_view(error.what()).find("end of input") != std::string_view::npos;
    return false;
  }
};

// Whether the lexer's text is one whole token that ends where parsing failed: a complete
// string, or a word (a literal or a number, maybe with the byte that broke it). The lexer
// starts its text anew only for such tokens; after a one-byte token it holds more.
bool isWholeToken(std::string_view lexed) {
  if (lexed.empty() || lexed.find("<U+") != std::string_view::npos) return false;
  if (lexed.front() == '"') {
    for (std::size_t i = 1; i < lexed.size(); ++i) {
      if (lexed[i] == '\\') {
        ++i;
      } else if (lexed[i] == '"') {
        return i + 1 == lexed.size();
      }
    }
    return false;
  }
  return std::all_of(lexed.begin(), lexed.end() - 1,
                     [](char c) { return isAlnumAscii(c) || c == '+' || c == '-' || c == '.'; });
}

// A token shown in a message: at most this many characters.
constexpr std::size_t kShownTokenCharacters = 40;

// Where a text that is no JSON breaks, as people count in an editor: line and column (from 1,
// in characters) of the first byte of the token that cannot stand there, and that token.
std::string syntaxErrorText(std::string_view text) {
  FailureSpot spot;
  Value::sax_parse(text, &spot);
  const bool atEnd = spot.atEnd || text.empty();
  const std::size_t end =
      atEnd ? text.size() : std::min(std::max<std::size_t>(spot.end, 1), text.size());
  std::size_t at = end;
  if (!atEnd) {
    at = isWholeToken(spot.lexed) && spot.lexed.size() <= end ? end - spot.lexed.size() : end - 1;
  }
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  std::string where =
      "JSON-Syntaxfehler in Zeile " + std::to_string(line) + ", Spalte " + std::to_string(column);
  if (at == text.size()) return where + " (unerwartetes Dateiende)";
  std::size_t cut = at;
  const std::size_t last =
      std::max(end, at + std::max<std::size_t>(utf8SequenceLength(text, at), 1));
  for (std::size_t shown = 0; cut < last && shown < kShownTokenCharacters; ++shown) {
    cut += std::max<std::size_t>(utf8SequenceLength(text, cut), 1);
  }
  cut = std::min(cut, text.size());
  return where + " (bei '" + escapeControl(text.substr(at, cut - at)) + (cut < last ? "…" : "") +
         "')";
}

}  // namespace

Object::Object(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Result<Object> parseObject(std::string_view text) {
  if (nestedTooDeep(text)) return fail("JSON zu tief verschachtelt");
  Value value;
  try {
    value = Value::parse(text);
  } catch (const Value::parse_error&) {
    return fail(syntaxErrorText(text));
  } catch (const Value::out_of_range&) {
    return fail("Zahl außerhalb des darstellbaren Bereichs");
  }
  if (!value.is_object()) return fail("JSON-Wert ist kein Objekt");
  return Object(std::make_unique<Object::Impl>(std::move(value)));
}

Result<std::optional<Object>> parseObjectOrNull(std::string_view text) {
  Value value;
  try {
    value = Value::parse(text);
  } catch (const Value::parse_error& e) {
    return fail("Syntaxfehler bei Byte " + std::to_string(e.byte));
  } catch (const Value::out_of_range&) {
    // The parser's only other refusal: a number beyond the range of a double.
    return fail("Zahl außerhalb des darstellbaren Bereichs");
  }
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return fail("JSON-Wert ist kein Objekt");
  return Object(std::make_unique<Object::Impl>(std::move(value)));
}

namespace {

// The member for a field key under the matching rule, or nullptr.
const Value* findKey(const Value& object, std::string_view key) {
  const Value* folded = nullptr;
  for (const auto& [name, member] : object.items()) {
    if (name == key) return &member;
    if (keyFoldsTo(name, key)) folded = &member;
  }
  return folded;
}

}  // namespace

Status Object::readString(std::string_view key, std::string& target) const {
  const Value* v = findKey(impl_->value, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(typeError(key, "Text"));
  target = v->get<std::string>();
  return {};
}

Status Object::readInt64(std::string_view key, std::int64_t& target) const {
  const Value* v = findKey(impl_->value, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    target = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    target = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return std::unexpected(typeError(key, "ganzzahliger Wert"));
}

Status Object::readBool(std::string_view key, bool& target) const {
  const Value* v = findKey(impl_->value, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(typeError(key, "Wahrheitswert"));
  target = v->get<bool>();
  return {};
}

Status Object::readStringList(std::string_view key, OptionalList& target) const {
  const Value* v = findKey(impl_->value, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    target.reset();
    return {};
  }
  if (!v->is_array()) return std::unexpected(typeError(key, "Liste"));
  std::vector<std::string> list;
  for (const auto& element : *v) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else {
      return std::unexpected(typeError(key, "Liste von Texten"));
    }
  }
  target = std::move(list);
  return {};
}

Status Object::readTime(std::string_view key, std::optional<ZonedTime>& target) const {
  const Value* v = findKey(impl_->value, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(typeError(key, "Zeitpunkt"));
  auto t = parseRfc3339(v->get<std::string>());
  if (!t) return std::unexpected(typeError(key, "RFC-3339-Zeitpunkt"));
  target = *t;
  return {};
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      appendHexByte(out, c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

void ObjectWriter::member(std::string_view key, const std::string& encodedValue) {
  if (!body_.empty()) body_ += ',';
  if (style_ == Style::kIndented) body_ += "\n  ";
  body_ += quote(key);
  body_ += style_ == Style::kIndented ? ": " : ":";
  body_ += encodedValue;
}

void ObjectWriter::string(std::string_view key, std::string_view value) {
  member(key, quote(value));
}

void ObjectWriter::integer(std::string_view key, std::int64_t value) {
  member(key, std::to_string(value));
}

void ObjectWriter::boolean(std::string_view key, bool value) {
  member(key, value ? "true" : "false");
}

void ObjectWriter::stringList(std::string_view key, const OptionalList& value) {
  if (!value) return member(key, "null");
  if (value->empty()) return member(key, "[]");
  std::string encoded = "[";
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (i > 0) encoded += ',';
    if (style_ == Style::kIndented) encoded += "\n    ";
    encoded += quote((*value)[i]);
  }
  encoded += style_ == Style::kIndented ? "\n  ]" : "]";
  member(key, encoded);
}

void ObjectWriter::null(std::string_view key) { member(key, "null"); }

namespace {

// A finished object or list moved one indentation step in, for a member of an indented
// object.
std::string indented(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) {
    text.insert(at + 1, "  ");
  }
  return text;
}

}  // namespace

void ObjectWriter::object(std::string_view key, const ObjectWriter& value) {
  member(key, style_ == Style::kIndented ? indented(value.finish()) : value.finish());
}

void ObjectWriter::objectList(std::string_view key, const std::vector<ObjectWriter>& values) {
  if (values.empty()) return member(key, "[]");
  const bool indent = style_ == Style::kIndented;
  std::string encoded = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) encoded += ',';
    if (indent) encoded += "\n    ";
    encoded += indent ? indented(indented(values[i].finish())) : values[i].finish();
  }
  encoded += indent ? "\n  ]" : "]";
  member(key, encoded);
}

std::string ObjectWriter::finish() const {
  if (body_.empty()) return "{}";
  return "{" + body_ + (style_ == Style::kIndented ? "\n}" : "}");
}

}  // namespace ombrelyte::json
