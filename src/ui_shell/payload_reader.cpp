// Reading the two argument objects of the page. A field table drives both the object form and the
// array form so that the two cannot drift apart.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "ui_shell/json_value_reader.h"
#include "ui_shell/payloads.h"

namespace vt::ui_shell {

namespace {

using nlohmann::json;

template <class Dto>
struct Field {
  std::string_view key;
  bool required;
  // Stores the value into the object, or gives the reader's error.
  std::optional<std::string> (*read)(const json& value, Dto& out);
};

template <class T, class Dto>
std::optional<std::string> store(ReadResult<T> result, T Dto::*member, Dto& out) {
  if (!result) return result.error();
  out.*member = std::move(*result);
  return std::nullopt;
}

// The first four fields are shared by both objects, in the same order.
template <class Dto>
constexpr std::array<Field<Dto>, 4> target_fields() {
  return {{
      {"captureMode", true,
       [](const json& v, Dto& d) { return store(read_string(v), &Dto::capture_mode, d); }},
      {"adapterIndex", true,
       [](const json& v, Dto& d) { return store(read_u32(v), &Dto::adapter_index, d); }},
      {"outputIndex", true,
       [](const json& v, Dto& d) { return store(read_u32(v), &Dto::output_index, d); }},
      {"windowHwnd", false,
       [](const json& v, Dto& d) { return store(read_optional_string(v), &Dto::window_hwnd, d); }},
  }};
}

constexpr std::array<Field<StartSettingsDto>, 8> start_settings_fields() {
  using D = StartSettingsDto;
  const auto target = target_fields<D>();
  return {{
      target[0],
      target[1],
      target[2],
      target[3],
      {"fps", true, [](const json& v, D& d) { return store(read_u32(v), &D::fps, d); }},
      {"bitrateMbps", true,
       [](const json& v, D& d) { return store(read_u32(v), &D::bitrate_mbps, d); }},
      {"useMesh", true, [](const json& v, D& d) { return store(read_bool(v), &D::use_mesh, d); }},
      {"publicHost", true,
       [](const json& v, D& d) { return store(read_string(v), &D::public_host, d); }},
  }};
}

template <class Dto, size_t N>
ReadResult<Dto> read_object(const json& object, const std::array<Field<Dto>, N>& fields) {
  Dto dto;
  std::array<bool, N> seen{};
  // The parsed object keeps its keys sorted by bytes, which is the visiting order the page relies
  // on: the first misfit in that order is the one reported.
  for (const auto& [key, value] : object.items()) {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].key != key) continue;
      if (auto error = fields[i].read(value, dto)) return std::unexpected(*error);
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  return dto;
}

template <class Dto, size_t N>
ReadResult<Dto> read_array(const json& array, const std::array<Field<Dto>, N>& fields,
                           std::string_view expected) {
  Dto dto;
  for (size_t i = 0; i < N; ++i) {
    if (i >= array.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", i, expected, N));
    if (auto error = fields[i].read(array[i], dto)) return std::unexpected(*error);
  }
  if (array.size() > N)
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  return dto;
}

template <class Dto, size_t N>
ReadResult<Dto> read_struct(const json& value, const std::array<Field<Dto>, N>& fields,
                            std::string_view expected) {
  if (value.is_object()) return read_object(value, fields);
  if (value.is_array()) return read_array(value, fields, expected);
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

template <>
std::expected<StartSettingsDto, std::string> deserialize_command_dto(const json& value) {
  static constexpr auto fields = start_settings_fields();
  return read_struct(value, fields, "struct StartSettingsDto");
}

template <>
std::expected<SwitchTargetDto, std::string> deserialize_command_dto(const json& value) {
  static constexpr auto fields = target_fields<SwitchTargetDto>();
  return read_struct(value, fields, "struct SwitchTargetDto");
}

}  // namespace vt::ui_shell
