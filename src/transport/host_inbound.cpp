/*
 * Reads a backend message in one pass. Members other than "type" are kept aside as the object is
 * read, and "type" is checked as soon as it appears. Once the object closes, the message is built
 * from the kept members, and only after that is the rest of the text checked. Errors in the text
 * or the tag carry a line and column; field errors built from the kept members carry none. The
 * reply side writes the answer frame with nlohmann::json and builds the version-rejected error.
 */
#include "transport/host_inbound.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "peer_text.h"
#include "transport/json_reader.h"

namespace vt::transport {

namespace {

// Quoted in the unknown-variant error; it must name the same tags that is_known_tag accepts.
constexpr std::string_view kVariants =
    "one of `room_created`, `offer`, `viewer_left`, `version_rejected`";

// Fills the named string fields from the members held besides "type"; the first member of a
// name counts, a second one is refused, unknown names are skipped.
template <std::size_t N>
Result<std::array<std::string, N>> read_fields(const json::Members& members,
                                               const std::array<std::string_view, N>& names) {
  // found[i] stays empty until names[i] is met, so a repeat is told apart from the first sighting,
  // and an absent field is caught after the scan.
  std::array<std::optional<std::string>, N> found;
  for (const auto& [name, value] : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name != names[i]) continue;
      if (found[i]) return fail(fmt::format("duplicate field `{}`", name));
      // Only a string is accepted; a number or null in a named field fails with its description.
      const auto* text = std::get_if<std::string>(&value.data);
      if (!text)
        return fail(fmt::format("invalid type: {}, expected a string",
                                json::describe_unexpected(value)));
      found[i] = *text;
    }
  }
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (!found[i]) return fail(fmt::format("missing field `{}`", names[i]));
    out[i] = std::move(*found[i]);
  }
  return out;
}

Result<HostInbound> build_message(std::string_view tag, const json::Members& members) {
  if (tag == "room_created") {
    auto f = read_fields<1>(members, {"room_code"});
    if (!f) return fail(f.error());
    return RoomCreated{std::move((*f)[0])};
  }
  if (tag == "offer") {
    auto f = read_fields<2>(members, {"viewer_id", "sdp"});
    if (!f) return fail(f.error());
    return Offer{std::move((*f)[0]), std::move((*f)[1])};
  }
  if (tag == "viewer_left") {
    auto f = read_fields<1>(members, {"viewer_id"});
    if (!f) return fail(f.error());
    return ViewerLeft{std::move((*f)[0])};
  }
  // Any other tag is version_rejected, because deserialize_host_inbound passes on only tags that
  // is_known_tag accepts.
  auto f = read_fields<1>(members, {"min_version"});
  if (!f) return fail(f.error());
  return VersionRejected{std::move((*f)[0])};
}

bool is_known_tag(std::string_view tag) {
  return tag == "room_created" || tag == "offer" || tag == "viewer_left" ||
         tag == "version_rejected";
}

Error positioned(const json::ReadError& e) { return Error(e.text()); }

}  // namespace

Result<HostInbound> deserialize_host_inbound(std::string_view text) {
  json::Reader reader(text);
  // When the text is not an object, the whole value is still read, so a syntax error anywhere in
  // it is reported before the shape error.
  if (!reader.at_object_start()) {
    auto value = reader.value();
    if (!value) return fail(positioned(value.error()));
    return fail(positioned(reader.shape_error(
        fmt::format("invalid type: {}, expected internally tagged enum HostInbound",
                    json::describe_unexpected(*value)))));
  }
  (void)reader.begin_object();
  std::optional<std::string> tag;
  json::Members held;
  while (true) {
    auto key = reader.next_key();
    if (!key) return fail(positioned(key.error()));
    // An empty key means the closing brace was read.
    if (!*key) break;
    if (**key == "type") {
      if (tag) return fail(positioned(reader.shape_error("duplicate field `type`")));
      auto value = reader.member_value();
      if (!value) return fail(positioned(value.error()));
      const auto* name = std::get_if<std::string>(&value->data);
      if (!name)
        return fail(positioned(reader.shape_error(
            fmt::format("invalid type: {}, expected variant identifier",
                        json::describe_unexpected(*value)))));
      // The tag is checked where it stands, so an unknown variant is reported at its own position,
      // even when members after it are also wrong.
      if (!is_known_tag(*name))
        return fail(positioned(
            reader.shape_error(fmt::format("unknown variant `{}`, expected {}", peer_text(*name), kVariants))));
      tag = *name;
      continue;
    }
    auto value = reader.member_value();
    if (!value) return fail(positioned(value.error()));
    held.emplace_back(std::move(**key), std::move(*value));
  }
  if (!tag) return fail(positioned(reader.shape_error("missing field `type`")));
  // Fields are checked before any trailing text: an object that lacks a field and has junk after
  // it reports the field.
  auto message = build_message(*tag, held);
  if (!message) return message;
  if (auto end = reader.finish(); !end) return fail(positioned(end.error()));
  return message;
}

std::string answer_frame(std::string_view viewer_id, std::string_view sdp) {
  // std::map-backed object: keys come out sorted whatever order they are set in.
  nlohmann::json frame = nlohmann::json::object();
  frame["viewer_id"] = viewer_id;
  frame["type"] = "answer";
  frame["sdp"] = sdp;
  // With the replace handler, invalid UTF-8 in the id or the SDP comes out replaced instead of
  // making dump throw.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error version_rejected_error(std::string_view min_version) {
  return Error(fmt::format("このバージョンは古いためbackendに拒否されました（必要バージョン: {}以上）。"
                           "新しいveltrasol.exeをダウンロードしてください。",
                           peer_text(min_version)),
               ErrorKind::VersionRejected);
}

}  // namespace vt::transport
