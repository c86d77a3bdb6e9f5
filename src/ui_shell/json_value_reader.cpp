/*
 * Turns single JSON values into typed command arguments, or into error texts that name the value
 * found and what was expected. describe_json_value names the found value, and invalid_type wraps
 * that name for values of the wrong kind. Each read_ function checks the JSON kind before reading,
 * so a value of one kind is never taken as another.
 */
#include "ui_shell/json_value_reader.h"

#include <limits>

#include <fmt/format.h>

namespace vt::ui_shell {

using nlohmann::json;

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string:
      // The string is copied and dumped so it appears quoted and escaped, with invalid UTF-8
      // replaced instead of throwing, so "x" becomes string "x".
      return json(value).dump(-1, ' ', false, json::error_handler_t::replace).insert(0, "string ");
    case json::value_t::array:
      return "sequence";
    // Objects and any remaining kind, such as binary, are all named map.
    default:
      return "map";
  }
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

ReadResult<std::uint32_t> read_u32(const json& value) {
  constexpr std::string_view expected = "u32";
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // For example, 4294967296 is one above the u32 maximum, so it gives "invalid value: integer
    // `4294967296`, expected u32" instead of a type error.
    if (v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer())  // only negative integers land here
    return std::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
  // Floats such as 5.0, strings, booleans and null all end here as a type error, since nothing is
  // converted.
  return std::unexpected(invalid_type(value, expected));
}

ReadResult<std::string> read_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

ReadResult<bool> read_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

ReadResult<std::optional<std::string>> read_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return std::unexpected(invalid_type(value, "a string"));
}

}  // namespace vt::ui_shell
