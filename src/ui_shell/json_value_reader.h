// Strict readers of single JSON values for command arguments: no value is converted from another
// JSON type. Errors use the wording "invalid type: <found>, expected <what>" and
// "invalid value: <found>, expected <what>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::ui_shell {

template <class T>
using ReadResult = std::expected<T, std::string>;

// How a found value is named in an error: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// An integer written without fraction or exponent, from 0 to 4294967295.
ReadResult<std::uint32_t> read_u32(const nlohmann::json& value);
ReadResult<std::string> read_string(const nlohmann::json& value);
ReadResult<bool> read_bool(const nlohmann::json& value);
// null gives no text; a string is taken unchanged.
ReadResult<std::optional<std::string>> read_optional_string(const nlohmann::json& value);

}  // namespace vt::ui_shell
