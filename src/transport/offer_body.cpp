/*
 * Decodes the JSON body of a POST "/offer" with the strict member-at-a-time reader and encodes the
 * answer that goes back. Each member is checked as it is read: a repeated known field is refused
 * before its value is read, unknown members are read and dropped, and the known ones must be
 * strings. Only once the closing brace is consumed are the required fields checked, and then the
 * trailing text.
 */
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

json::ReadResult<OfferBody> decode_offer_body(std::string_view text) {
  json::Reader reader(text);
  if (!reader.at_object_start()) {
    // Reading the value first means text that is not JSON reports its syntax error; "[1]" instead
    // becomes a shape error naming the array.
    auto value = reader.value();
    if (!value) return std::unexpected(value.error());
    return std::unexpected(reader.shape_error(fmt::format(
        "invalid type: {}, expected struct RTCSessionDescription", json::describe_unexpected(*value))));
  }
  (void)reader.begin_object();
  std::optional<std::string> type;
  std::optional<std::string> sdp;
  std::optional<std::string> page_id;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const bool is_type = **key == "type";
    const bool is_sdp = **key == "sdp";
    const bool is_page_id = **key == "pageId";
    // Refused right after the key, before its value is read, so the reported position points
    // there.
    if ((is_type && type) || (is_sdp && sdp) || (is_page_id && page_id))
      return std::unexpected(reader.shape_error(fmt::format("duplicate field `{}`", **key)));
    // Unknown members are still read in full: their values must be valid JSON even though they are
    // ignored.
    auto value = reader.member_value();
    if (!value) return std::unexpected(value.error());
    if (!is_type && !is_sdp && !is_page_id) continue;
    const auto* s = std::get_if<std::string>(&value->data);
    // For example, "sdp": 5 gives "sdp: invalid type: integer `5`, expected a string".
    if (!s)
      return std::unexpected(reader.shape_error(
          fmt::format("{}: invalid type: {}, expected {}", **key, json::describe_unexpected(*value),
                      is_type ? "variant identifier" : "a string")));
    if (is_type && !is_sdp_type(*s))
      return std::unexpected(reader.shape_error(fmt::format(
          "type: unknown variant `{}`, expected one of `Unspecified`, `offer`, `pranswer`, "
          "`answer`, `rollback`",
          *s)));
    if (is_page_id && s->size() > kMaxPageIdBytes)
      return std::unexpected(reader.shape_error(fmt::format(
          "pageId: invalid length {}, expected at most {} bytes", s->size(), kMaxPageIdBytes)));
    (is_type ? type : is_sdp ? sdp : page_id) = *s;
  }
  // Checked only after the closing brace; pageId may be absent and stays nullopt.
  if (!type) return std::unexpected(reader.shape_error("missing field `type`"));
  if (!sdp) return std::unexpected(reader.shape_error("missing field `sdp`"));
  // Missing-field errors come before complaints about text after the object.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return OfferBody{{std::move(*type), std::move(*sdp)}, std::move(page_id)};
}

std::string encode_answer_body(const webrtc::SessionDescription& answer) {
  auto text = [](const std::string& s) {
    // dump(-1) gives compact output, and the replace handler substitutes invalid UTF-8 instead of
    // throwing.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format(R"({{"type":{},"sdp":{}}})", text(answer.type), text(answer.sdp));
}

}  // namespace vt::transport
