/*
 * Tests the host's inbound message decoding, the answer it sends back and the error raised on a
 * version rejection. deserialize_host_inbound turns one JSON text into a variant holding Offer,
 * RoomCreated, ViewerLeft or VersionRejected, or into an Error whose message the tests compare
 * exactly. The refusal helper funnels every expected failure through one check, so a text that
 * parses counts as a failure. answer_frame and version_rejected_error are checked for their exact
 * output.
 */
#include "transport/host_inbound.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::transport {
namespace {

// Returns the error message, or an empty string when the text parsed; that empty string cannot
// match any expected message, so the comparison also fails.
std::string refusal(std::string_view text) {
  auto r = deserialize_host_inbound(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// The member order does not matter, unknown members such as "extra" are skipped however deeply
// nested, and an empty viewer_id is accepted.
TEST(HostInbound, ReadsEachKindWhateverTheMemberOrder) {
  auto a = deserialize_host_inbound(R"({"type":"offer","sdp":"S","viewer_id":"alpha"})");
  auto b = deserialize_host_inbound(R"({"viewer_id":"alpha","type":"offer","sdp":"S"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<Offer>(*a).viewer_id, "alpha");
  EXPECT_EQ(std::get<Offer>(*a).sdp, "S");
  EXPECT_EQ(std::get<Offer>(*b).viewer_id, "alpha");

  auto room = deserialize_host_inbound(R"({"type":"room_created","room_code":"ABC","extra":[1,{"x":null}]})");
  ASSERT_TRUE(room);
  EXPECT_EQ(std::get<RoomCreated>(*room).room_code, "ABC");

  // Whitespace around the value, including CR, LF and tab, is ignored.
  auto left = deserialize_host_inbound(" {\"type\":\"viewer_left\",\"viewer_id\":\"\"}\n\r\t ");
  ASSERT_TRUE(left);
  EXPECT_EQ(std::get<ViewerLeft>(*left).viewer_id, "");

  auto rejected = deserialize_host_inbound(R"({"min_version":"0.2.0","type":"version_rejected"})");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(std::get<VersionRejected>(*rejected).min_version, "0.2.0");

  auto escaped = deserialize_host_inbound(R"({"type":"offer","viewer_id":"a\"b\u00e9\ud83d\ude00","sdp":"v=0\r\n"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(std::get<Offer>(*escaped).viewer_id, "a\"b\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(std::get<Offer>(*escaped).sdp, "v=0\r\n");
}

TEST(HostInbound, RefusalTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Syntax and tag errors carry a line and column, but a missing or mistyped field inside a
  // recognized variant carries none, as the viewer_left, offer and version_rejected cases show.
  // The column is 0 for empty input and after a raw newline.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"nulx", "expected ident at line 1 column 4"},
      {"xyz", "expected value at line 1 column 1"},
      {"{\"type\":", "EOF while parsing a value at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected internally tagged enum HostInbound at line 1 column 1"},
      {"\"hi\"", "invalid type: string \"hi\", expected internally tagged enum HostInbound at line 1 column 4"},
      {"[\"viewer_left\",\"alpha\"]",
       "invalid type: sequence, expected internally tagged enum HostInbound at line 1 column 23"},
      {R"({"viewer_id":"a"})", "missing field `type` at line 1 column 17"},
      {"{\n\"room_code\":\"A\"\n}", "missing field `type` at line 3 column 1"},
      {R"({"type":"room_created","room_code":"A","type":"room_created"})",
       "duplicate field `type` at line 1 column 45"},
      {R"({"type":5,"viewer_id":"a"})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"Offer","viewer_id":"alpha","sdp":"S"})",
       "unknown variant `Offer`, expected one of `room_created`, `offer`, `viewer_left`, "
       "`version_rejected` at line 1 column 15"},
      {R"({"type":"viewer_left","viewer_id":"a"}{"type":"viewer_left","viewer_id":"b"})",
       "trailing characters at line 1 column 39"},
      {R"({"type":"viewer_left"})", "missing field `viewer_id`"},
      {R"({"type":"offer","viewer_id":"a"})", "missing field `sdp`"},
      {R"({"type":"version_rejected"})", "missing field `min_version`"},
      {R"({"type":"viewer_left","viewer_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"viewer_left","viewer_id":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"type":"viewer_left","viewer_id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"viewer_left","viewer_id":[]})", "invalid type: sequence, expected a string"},
      {R"({"type":"viewer_left","viewer_id":{}})", "invalid type: map, expected a string"},
      {R"({"type":"viewer_left","viewer_id":"a","viewer_id":"b"})", "duplicate field `viewer_id`"},
      {R"({"type":"offer","viewer_id":"a","sdp":"S",})", "trailing comma at line 1 column 43"},
      {R"({"type":"offer" "viewer_id":"a"})", "expected `,` or `}` at line 1 column 17"},
      {"{\"type\":\"offer\",\"sdp\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// JSON text is UTF-8: a byte sequence that is not UTF-8, in a value or a member name, makes the
// payload something other than JSON; every UTF-8 sequence up to U+10FFFF passes unchanged.
TEST(HostInbound, TextThatIsNotUtf8IsNotJson) {
  // The prefix is 36 characters long, so the appended bytes start at column 37.
  const std::string prefix = R"({"type":"viewer_left","viewer_id":"a)";  // the bytes start at column 37
  const std::string not_utf8[] = {
      "\xff",             "\xfe",          "\x80",              // no lead byte
      "\xc0\xaf",         "\xc1\xbf",      "\xe0\x80\xaf",      // overlong
      "\xf0\x8f\xbf\xbf", "\xed\xa0\x80",  "\xed\xbf\xbf",      // overlong, surrogates
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",                    // above U+10FFFF
      "\xe3\x81",         "\xc3",          "\xf0\x9f\x98",       // cut short
  };
  for (const auto& bytes : not_utf8) {
    // The column is the start of the bad sequence, whatever its length.
    EXPECT_EQ(refusal(prefix + bytes + "\"}"), "invalid unicode code point at line 1 column 37")
        << testing::PrintToString(bytes);
  }
  // The 22-character prefix and the key's opening quote put the bad byte at column 24.
  EXPECT_EQ(refusal("{\"type\":\"viewer_left\",\"\xff\":1,\"viewer_id\":\"a\"}"),
            "invalid unicode code point at line 1 column 24");

  // The smallest and largest sequences of each length, those on either side of the surrogate
  // range, and the highest allowed code point.
  const std::string utf8[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                              "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xe7\x94\xbb"};
  for (const auto& bytes : utf8) {
    auto left = deserialize_host_inbound(prefix + bytes + "\"}");
    ASSERT_TRUE(left) << testing::PrintToString(bytes);
    EXPECT_EQ(std::get<ViewerLeft>(*left).viewer_id, "a" + bytes);
  }

  // Escapes must name characters too: a surrogate needs its partner.
  EXPECT_EQ(refusal(prefix + R"(\ud800x"})"), "unexpected end of hex escape at line 1 column 42");
  // Column 42 is the last hex digit of the first escape, which spans columns 37 to 42.
  EXPECT_EQ(refusal(prefix + R"(\udc00"})"), "lone leading surrogate in hex escape at line 1 column 42");
  EXPECT_EQ(refusal(prefix + R"(\ud800\u0041"})"),
            "lone leading surrogate in hex escape at line 1 column 48");
}

TEST(HostInbound, NestingDeeperThan128IsRefused) {
  // The outer object is one level and depth - 1 arrays are nested inside it, so nested(128)
  // reaches exactly 128 levels.
  auto nested = [](int depth) {
    return "{\"type\":\"viewer_left\",\"viewer_id\":\"v\",\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(deserialize_host_inbound(nested(128)));
  // Only the start of the message is compared, so its position is not checked.
  EXPECT_EQ(refusal(nested(129)).substr(0, 24), "recursion limit exceeded");
}

// Keys are in alphabetical order with no spaces, and quotes and CR/LF inside the SDP are written
// as escapes.
TEST(HostInbound, AnswerFrameHasSortedCompactKeys) {
  EXPECT_EQ(answer_frame("alpha", "v=0\r\na=x\"y\r\n"),
            R"({"sdp":"v=0\r\na=x\"y\r\n","type":"answer","viewer_id":"alpha"})");
}

TEST(HostInbound, VersionRejectedErrorHasItsKindAndText) {
  Error e = version_rejected_error("0.2.0");
  EXPECT_EQ(e.kind(), ErrorKind::VersionRejected);
  EXPECT_TRUE(e.causes().empty());
  EXPECT_EQ(e.message(),
            "このバージョンは古いためbackendに拒否されました（必要バージョン: 0.2.0以上）。"
            "新しいveltrasol.exeをダウンロードしてください。");
  // The kind survives wrapping with context, so callers can still recognize a rejection after
  // adding messages.
  EXPECT_TRUE(e.context("outer").has_kind(ErrorKind::VersionRejected));
}

}  // namespace
}  // namespace vt::transport
