// A strict JSON reader for the small messages that peers send us (signaling backend frames, the
// direct-mode offer). Unlike a general-purpose parser it reads one member at a time, so that a
// caller can refuse a message at the exact place where it stops making sense, and its error texts
// carry the line and column where reading stopped ("... at line 1 column 17"). JSON text is UTF-8:
// a string holding anything else is refused as not JSON ("invalid unicode code point").
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vt::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// A refusal: its message and, for failures found while reading the text, where reading stopped.
struct ReadError {
  std::string message;
  std::optional<Position> position;
  // Whether the text itself is not JSON (as opposed to JSON of an unexpected shape).
  bool syntax = false;

  // The message followed by " at line {} column {}" when a position is known.
  std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct Value;
using Array = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;

struct Number {
  std::string text;  // as written, for messages
  bool integer = false;
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Members>>
      data;
};

// How a value is named in "invalid type: {}, expected {}": "integer `5`", "string \"x\"", "map"...
std::string describe_unexpected(const Value& value);

class Reader {
 public:
  static constexpr int kMaxDepth = 128;
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; tells whether an object starts here (without consuming it).
  bool at_object_start();
  // Consumes the "{" of an object (after at_object_start()).
  ReadResult<void> begin_object();
  // The next member's name, or nullopt after the closing "}" has been consumed.
  ReadResult<std::optional<std::string>> next_key();
  // The value of the member whose name was just read (consumes the ":" first).
  ReadResult<Value> member_value();
  // Reads any one value (used for a document that is not an object).
  ReadResult<Value> value();
  // Requires nothing but white space after the value.
  ReadResult<void> finish();

  // An error of the document's shape found where reading has stopped.
  ReadError shape_error(std::string message) const;

 private:
  ReadResult<Value> read_value(int depth);
  ReadResult<std::string> read_string();
  ReadResult<Value> read_number();
  ReadResult<Value> read_literal(std::string_view word, Value value);
  ReadResult<void> read_hex4(unsigned& out);
  void skip_ws();
  bool eof() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  Position position_at(std::size_t consumed) const;
  // Syntax errors located where reading stopped, or at the byte just looked at.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  bool first_member_ = true;
};

}  // namespace vt::json
