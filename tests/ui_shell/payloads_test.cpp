/*
 * Pins the JSON of the UI shell's payloads. The to_json writers must emit every key of a DTO in a
 * fixed order, with null for unset optionals and for non-finite frame rates.
 * deserialize_command_dto must read a DTO from an object or a positional array, and give the exact
 * error text otherwise. The StartSettingsDto reader runs through a parameterised list of ReadCase
 * values, and separate tests cover the forms of the window handle and the four-field
 * SwitchTargetDto.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ui_shell/payloads.h"
#include "ui_shell/window_target.h"

namespace vt::ui_shell {
namespace {

using nlohmann::json;

TEST(PayloadWriters, WriteEveryKeyInOrderWithNulls) {
  // A default status still writes every key: measuredFps as 0.0 and each optional as null.
  HostStatusDto idle;
  EXPECT_EQ(to_json(idle),
            R"({"running":false,"roomCode":"","viewerUrl":"","measuredFps":0.0,"width":0,)"
            R"("height":0,"currentBitrateBps":0,"portForward":null,"switchError":null,)"
            R"("error":null,"captureWarning":null})");

  HostStatusDto live{.running = true, .room_code = "AB12", .viewer_url = "http://h:1/",
                     .measured_fps = 59.94, .width = 1920, .height = 1080,
                     .current_bitrate_bps = 8000000, .port_forward = "203.0.113.7",
                     .switch_error = "bad \"target\"", .error = std::nullopt,
                     .capture_warning = "w"};
  // Quotes inside a string value are escaped, as in switchError.
  EXPECT_EQ(to_json(live),
            R"({"running":true,"roomCode":"AB12","viewerUrl":"http://h:1/","measuredFps":59.94,)"
            R"("width":1920,"height":1080,"currentBitrateBps":8000000,)"
            R"("portForward":"203.0.113.7","switchError":"bad \"target\"","error":null,)"
            R"("captureWarning":"w"})");

  // The fpsChoices list is written although no field is set for it here.
  DefaultsDto defaults{.default_fps = 30, .default_bitrate_mbps = 20, .default_use_mesh = true,
                       .default_public_host = "10.0.0.2"};
  EXPECT_EQ(to_json(defaults),
            R"({"fpsChoices":[60,120,144,165,240],"defaultFps":30,"defaultBitrateMbps":20,)"
            R"("defaultUseMesh":true,"defaultPublicHost":"10.0.0.2"})");

  EXPECT_EQ(to_json(std::vector<MonitorTargetDto>{{0, "Screen 0", 1, "DP-1"}}),
            R"([{"adapterIndex":0,"adapterName":"Screen 0","outputIndex":1,"outputName":"DP-1"}])");
  EXPECT_EQ(to_json(std::vector<WindowTargetDto>{}), "[]");
  // The numeric handle -5 is written as the string "-5".
  EXPECT_EQ(to_json(window_target_from({"Game", -5})), R"({"hwnd":"-5","title":"Game"})");
  EXPECT_EQ(to_json_string("data:x\"y"), R"("data:x\"y")");
}

TEST(PayloadWriters, NonFiniteFrameRateIsNullAndBadUtf8DoesNotFail) {
  for (double fps : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    HostStatusDto dto{.measured_fps = fps};
    // NaN and both infinities have no JSON number form and are written as null.
    EXPECT_NE(to_json(dto).find(R"("measuredFps":null,)"), std::string::npos);
  }
  WindowTargetDto odd{"1", std::string("bad \xff title")};
  // A 0xff byte is not valid UTF-8; writing must not throw, whatever text results.
  EXPECT_NO_THROW((void)to_json(odd));
}

// Each case: the argument as JSON text and the expected error ("" = accepted).
struct ReadCase {
  std::string json;
  std::string error;
};

// Names the case by its argument in the test list.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.json; }

class StartSettingsReading : public ::testing::TestWithParam<ReadCase> {};

// All eight fields, with windowHwnd null.
constexpr const char* kValid =
    R"({"captureMode":"monitor","adapterIndex":1,"outputIndex":0,"windowHwnd":null,"fps":60,)"
    R"("bitrateMbps":8,"useMesh":false,"publicHost":"h"})";

// The valid settings with one entry's value replaced (given as JSON text).
std::string valid_with(const char* key, const char* value) {
  json settings = json::parse(kValid);
  // A key that kValid lacks is added, giving an extra entry.
  settings[key] = json::parse(value);
  return settings.dump();
}

TEST_P(StartSettingsReading, GivesTheReadersError) {
  const auto& c = GetParam();
  // The reader takes the parsed value, so every case's text must be valid JSON.
  auto read = deserialize_command_dto<StartSettingsDto>(json::parse(c.json));
  if (c.error.empty()) {
    EXPECT_TRUE(read.has_value()) << read.error();
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartSettingsReading,
    ::testing::Values(
        ReadCase{kValid, ""},
        ReadCase{"{}", "missing field `captureMode`"},
        ReadCase{R"({"CaptureMode":"monitor","adapterIndex":1,"outputIndex":0,"fps":60,)"
                 R"("bitrateMbps":8,"useMesh":false,"publicHost":"h"})",
                 "missing field `captureMode`"},
        // Type errors are found while visiting the entries, missing fields only afterwards.
        ReadCase{R"({"bitrateMbps":"8"})", R"(invalid type: string "8", expected u32)"},
        // "adapterIndex" sorts before "fps", whatever order the page wrote them in.
        ReadCase{R"({"fps":"x","adapterIndex":true})",
                 "invalid type: boolean `true`, expected u32"},
        ReadCase{valid_with("fps", R"(60.5)"), "invalid type: floating point `60.5`, expected u32"},
        ReadCase{valid_with("fps", R"(60.0)"), "invalid type: floating point `60`, expected u32"},
        ReadCase{valid_with("fps", R"(6e1)"), "invalid type: floating point `60`, expected u32"},
        ReadCase{valid_with("fps", R"(-1)"), "invalid value: integer `-1`, expected u32"},
        ReadCase{valid_with("fps", R"(4294967296)"),
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{valid_with("fps", R"(4294967295)"), ""},
        ReadCase{valid_with("useMesh", R"(1)"), "invalid type: integer `1`, expected a boolean"},
        ReadCase{valid_with("windowHwnd", R"(5)"), "invalid type: integer `5`, expected a string"},
        // Extra keys are skipped whatever their value.
        ReadCase{valid_with("x", R"([1])"), ""},
        ReadCase{valid_with("y", R"({"a":1})"), ""},
        ReadCase{valid_with("z", R"(null)"), ""},
        ReadCase{R"(["window",1,0,"42",120,8,true,"h"])", ""},
        ReadCase{R"(["window",1,0,"42",120,8,true])",
                 "invalid length 7, expected struct StartSettingsDto with 8 elements"},
        ReadCase{R"(["window",1,0,"42",120,8,true,"h",9])",
                 "invalid length 9, expected fewer elements in array"},
        ReadCase{R"(["window","1"])", R"(invalid type: string "1", expected u32)"},
        ReadCase{"null", "invalid type: null, expected struct StartSettingsDto"},
        ReadCase{R"("settings")",
                 R"(invalid type: string "settings", expected struct StartSettingsDto)"}));

TEST(PayloadReaders, WindowHandleForms) {
  auto base = json::parse(kValid);
  base.erase("windowHwnd");
  // An absent windowHwnd and a null one both read as nullopt, while the empty string stays an
  // empty string.
  EXPECT_EQ(deserialize_command_dto<StartSettingsDto>(base)->window_hwnd, std::nullopt);
  base["windowHwnd"] = nullptr;
  EXPECT_EQ(deserialize_command_dto<StartSettingsDto>(base)->window_hwnd, std::nullopt);
  base["windowHwnd"] = "";
  EXPECT_EQ(deserialize_command_dto<StartSettingsDto>(base)->window_hwnd, std::string());
}

TEST(PayloadReaders, SwitchTargetReadsItsFourFieldsOnly) {
  // A complete settings object is a valid switch target: the other keys are skipped.
  auto target = deserialize_command_dto<SwitchTargetDto>(json::parse(kValid));
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->capture_mode, "monitor");
  EXPECT_EQ(target->adapter_index, 1u);

  // The array form has four positions, with the handle string last.
  auto array = deserialize_command_dto<SwitchTargetDto>(json::parse(R"(["window",0,0,"-7"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->window_hwnd, "-7");
  EXPECT_EQ(deserialize_command_dto<SwitchTargetDto>(json::parse(R"(["window",0,0])")).error(),
            "invalid length 3, expected struct SwitchTargetDto with 4 elements");
  // A bare number is not a struct in either form.
  EXPECT_EQ(deserialize_command_dto<SwitchTargetDto>(json::parse("7")).error(),
            "invalid type: integer `7`, expected struct SwitchTargetDto");
}

}  // namespace
}  // namespace vt::ui_shell
