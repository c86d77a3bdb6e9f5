/*
 * Reads JSON while keeping the index pos_ into text_, so every error can name the line and column
 * where reading stopped. A caller opens the top object itself (at_object_start, then
 * begin_object), then alternates next_key and member_value, and ends with finish. Values below
 * that are read recursively into Value trees, with nesting capped by kMaxDepth. Errors are placed
 * in one of three ways: error() at pos_, peek_error() one past it so that the column is the
 * offending character's own, and shape_error() for text that reads well but has the wrong shape.
 */
#include "transport/json_reader.h"

#include <fmt/format.h>

#include "peer_text.h"
#include "utf8.h"

namespace vt::json {

// Without a position, the message stands alone.
std::string ReadError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

// A string value as error messages quote it: quotes and backslashes escaped, and made safe to log
// (line ends and other control characters escaped, a long value cut).
std::string quoted_for_message(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return "\"" + peer_text(out) + "\"";
}

}  // namespace

std::string describe_unexpected(const Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    // Integers are quoted as written; other numbers are parsed and printed again, so "1e2" shows
    // as `100.0`.
    std::string operator()(const Number& n) const {
      if (n.integer) return fmt::format("integer `{}`", n.text);
      double d = std::strtod(n.text.c_str(), nullptr);
      std::string shown = fmt::format("{}", d);
      // The 'n' catches inf and nan: "1e999" overflows to inf and is shown without ".0" appended.
      if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
      return fmt::format("floating point `{}`", shown);
    }
    std::string operator()(const std::string& s) const {
      return "string " + quoted_for_message(s);
    }
    std::string operator()(const std::shared_ptr<Array>&) const { return "sequence"; }
    std::string operator()(const std::shared_ptr<Members>&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data);
}

// Finds the line and column by scanning from the start of the text; consumed is clamped to the
// text's length, so a peek_error at the end stays in range.
Position Reader::position_at(std::size_t consumed) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // For "ab\ncd" with consumed 4, line_start is 3 and the column is 1.
  p.column = std::min(consumed, text_.size()) - line_start;
  return p;
}

ReadError Reader::error(std::string message) const {
  return ReadError{std::move(message), position_at(pos_), true};
}

// One past pos_, so the column counts the character at pos_ itself: a stray `x` first on a line is
// reported at column 1.
ReadError Reader::peek_error(std::string message) const {
  return ReadError{std::move(message), position_at(pos_ + 1), true};
}

ReadError Reader::shape_error(std::string message) const {
  return ReadError{std::move(message), position_at(pos_), false};
}

// Only the four JSON whitespace characters are skipped.
void Reader::skip_ws() {
  while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
}

bool Reader::at_object_start() {
  skip_ws();
  return !eof() && peek() == '{';
}

// Steps over the `{` that at_object_start saw, so callers must have checked it first. It also
// resets first_member_, so the first key needs no comma.
ReadResult<void> Reader::begin_object() {
  ++pos_;
  first_member_ = true;
  return {};
}

// Gives an empty optional once it has consumed `}`. Every key but the first needs a comma before
// it, and a comma followed by `}` is refused as a trailing comma.
ReadResult<std::optional<std::string>> Reader::next_key() {
  skip_ws();
  if (eof()) return std::unexpected(error("EOF while parsing an object"));
  if (peek() == '}') {
    ++pos_;
    return std::optional<std::string>{};
  }
  if (!first_member_) {
    if (peek() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() == '}') return std::unexpected(peek_error("trailing comma"));
  }
  first_member_ = false;
  if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

// Top-level members are read at depth 1, and nested containers count from there against kMaxDepth.
ReadResult<Value> Reader::member_value() {
  skip_ws();
  if (eof()) return std::unexpected(error("EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return read_value(1);
}

// Reads a whole value at depth 0; deserialize_host_inbound uses it when the text does not open
// with `{`.
ReadResult<Value> Reader::value() { return read_value(0); }

// Only whitespace may follow the top-level value.
ReadResult<void> Reader::finish() {
  skip_ws();
  if (!eof()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

ReadResult<Value> Reader::read_value(int depth) {
  skip_ws();
  if (eof()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  if (c == '"') {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    return Value{std::move(*s)};
  }
  if (c == 'n') return read_literal("null", Value{nullptr});
  if (c == 't') return read_literal("true", Value{true});
  if (c == 'f') return read_literal("false", Value{false});
  if (c == '-' || (c >= '0' && c <= '9')) return read_number();
  // Any other first character, `]`, `}` and `,` among them, starts no value.
  if (c != '[' && c != '{') return std::unexpected(peek_error("expected value"));

  ++pos_;
  // The depth is checked after stepping over the bracket, so the error is placed just past it.
  if (depth + 1 > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  const bool is_array = c == '[';
  const char close = is_array ? ']' : '}';
  // Both containers are made, but only the one that matches the bracket is filled and returned.
  auto array = std::make_shared<Array>();
  auto members = std::make_shared<Members>();
  bool first = true;
  while (true) {
    skip_ws();
    if (eof())
      return std::unexpected(
          error(is_array ? "EOF while parsing a list" : "EOF while parsing an object"));
    if (peek() == close) {
      ++pos_;
      break;
    }
    if (!first) {
      if (peek() != ',')
        return std::unexpected(peek_error(is_array ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++pos_;
      skip_ws();
      // Unlike next_key, an end of text right after the comma is left for read_value or the key
      // check below to report.
      if (!eof() && peek() == close) return std::unexpected(peek_error("trailing comma"));
    }
    first = false;
    if (is_array) {
      auto item = read_value(depth + 1);
      // A failed nested read is passed up as it is, so the innermost error's position is the one
      // reported.
      if (!item) return item;
      array->push_back(std::move(*item));
      continue;
    }
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing an object"));
    if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
    ++pos_;
    auto item = read_value(depth + 1);
    if (!item) return item;
    // Repeated keys are all kept in order; what a repeat means is left to the caller.
    members->emplace_back(std::move(*key), std::move(*item));
  }
  if (is_array) return Value{std::move(array)};
  return Value{std::move(members)};
}

// Matches the word one character at a time, so "nul" at the end of the text is an EOF error, and
// "nulx" fails at the x.
ReadResult<Value> Reader::read_literal(std::string_view word, Value value) {
  for (char expected : word) {
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() != expected) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return value;
}

// Reads a JSON number: an optional minus, then a lone 0 or digits without a leading zero, then an
// optional fraction and exponent, each needing at least one digit. The text is kept as written,
// and integer turns false once a fraction or exponent appears, so "-0" is an integer and "1e2" is
// not.
ReadResult<Value> Reader::read_number() {
  const std::size_t start = pos_;
  auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit()) {
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(peek_error("invalid number"));
  }
  if (peek() == '0') {
    ++pos_;
    // A leading zero may not be followed by another digit: "01" fails at the 1.
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  bool integer = true;
  if (!eof() && peek() == '.') {
    integer = false;
    ++pos_;
    if (!digit()) {
      if (eof()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit()) ++pos_;
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit()) {
      if (eof()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit()) ++pos_;
  }
  return Value{Number{std::string(text_.substr(start, pos_ - start)), integer}};
}

// Builds the value from four hex digits of either case, most significant first: "00e9" gives 14 *
// 16 + 9 = 0xE9.
ReadResult<void> Reader::read_hex4(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (eof()) return std::unexpected(error("EOF while parsing a string"));
    const char c = peek();
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::unexpected(peek_error("invalid escape"));
    out = out * 16 + d;
    ++pos_;
  }
  return {};
}

namespace {

// Encodes the code point as one to four UTF-8 bytes; U+00E9 takes the two-byte branch and gives
// 0xC3 0xA9. read_string passes only values up to 0x10FFFF and no lone surrogates.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Expects pos_ at the opening quote, and returns the decoded string with pos_ just past the
// closing one.
ReadResult<std::string> Reader::read_string() {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (eof()) return std::unexpected(error("EOF while parsing a string"));
    const char c = peek();
    ++pos_;
    if (c == '"') return out;
    // A raw control character is refused; inside a string it may appear only escaped.
    if (static_cast<unsigned char>(c) < 0x20)
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (static_cast<unsigned char>(c) >= 0x80) {
      // JSON text is UTF-8: a string with a byte sequence that is not (overlong, surrogate, above
      // U+10FFFF, truncated) makes the whole text something other than JSON.
      const std::size_t length = utf8_sequence_length(text_.substr(pos_ - 1));
      if (length == 0) return std::unexpected(error("invalid unicode code point"));
      out.append(text_.substr(pos_ - 1, length));
      // pos_ has already passed the first byte, so only the rest of the sequence is skipped.
      pos_ += length - 1;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last byte is reported as an end of text.
    if (eof()) return std::unexpected(error("EOF while parsing a string"));
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp;
        if (auto r = read_hex4(cp); !r) return std::unexpected(r.error());
        // A trailing surrogate may not come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u")
            return std::unexpected(error("unexpected end of hex escape"));
          pos_ += 2;
          unsigned low;
          if (auto r = read_hex4(low); !r) return std::unexpected(r.error());
          if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      // Only JSON's own escapes are accepted; any other character after a backslash fails.
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

}  // namespace vt::json
