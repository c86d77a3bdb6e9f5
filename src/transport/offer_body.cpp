#include "transport/offer_body.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vt::transport {

namespace {

constexpr std::array<std::string_view, 5> kSdpTypes = {"Unspecified", "offer", "pranswer", "answer",
                                                       "rollback"};

bool is_sdp_type(std::string_view s) {
  for (auto t : kSdpTypes)
    if (t == s) return true;
  return false;
}

}  // namespace

json::ReadResult<webrtc::SessionDescription> decode_offer_body(std::string_view text) {
  json::Reader reader(text);
  if (!reader.at_object_start()) {
    auto value = reader.value();
    if (!value) return std::unexpected(value.error());
    return std::unexpected(reader.shape_error(fmt::format(
        "invalid type: {}, expected struct RTCSessionDescription", json::describe_unexpected(*value))));
  }
  (void)reader.begin_object();
  std::optional<std::string> type;
  std::optional<std::string> sdp;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const bool is_type = **key == "type";
    const bool is_sdp = **key == "sdp";
    if ((is_type && type) || (is_sdp && sdp))
      return std::unexpected(reader.shape_error(fmt::format("duplicate field `{}`", **key)));
    auto value = reader.member_value();
    if (!value) return std::unexpected(value.error());
    if (!is_type && !is_sdp) continue;
    const auto* s = std::get_if<std::string>(&value->data);
    if (!s)
      return std::unexpected(reader.shape_error(
          fmt::format("{}: invalid type: {}, expected {}", **key, json::describe_unexpected(*value),
                      is_type ? "variant identifier" : "a string")));
    if (is_type && !is_sdp_type(*s))
      return std::unexpected(reader.shape_error(fmt::format(
          "type: unknown variant `{}`, expected one of `Unspecified`, `offer`, `pranswer`, "
          "`answer`, `rollback`",
          *s)));
    (is_type ? type : sdp) = *s;
  }
  if (!type) return std::unexpected(reader.shape_error("missing field `type`"));
  if (!sdp) return std::unexpected(reader.shape_error("missing field `sdp`"));
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return webrtc::SessionDescription{std::move(*type), std::move(*sdp)};
}

std::string encode_answer_body(const webrtc::SessionDescription& answer) {
  auto text = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format(R"({{"type":{},"sdp":{}}})", text(answer.type), text(answer.sdp));
}

}  // namespace vt::transport
