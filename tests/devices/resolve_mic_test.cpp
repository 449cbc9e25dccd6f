/*
 * Tests for resolveMic, which turns a user's microphone text into a simulated device or a
 * fallback, and for parseDeviceId. Each table case builds one of four simulated device worlds,
 * resolves the text against that world's hardware, and compares both the chosen id and the
 * fallback message. A separate test unplugs a device between two calls. A last table pins exactly
 * which id strings parse.
 */
#include "devices/resolve_mic.h"

#include <unicode/locid.h>

#include <gtest/gtest.h>

#include "support/memory_platform.h"

namespace velmor {
namespace {

using platform::sim::SimDevice;

// Takes the uid as an optional so that a device without any uid can be modelled.
SimDevice device(platform::AudioObjectId id, std::optional<std::string> uid, std::string name,
                 std::uint32_t transport) {
  SimDevice d;
  d.id = id;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.transport = transport;
  return d;
}

enum class World { builtins, externalsOnly, withEmptyUid, none };

struct Case {
  const char* name;
  World world;
  std::string text;
  std::optional<platform::AudioObjectId> expected;  // none: the system default
  std::optional<std::string> fallback;              // the start of the fallback's message, if any
};

class ResolveMicTest : public ::testing::TestWithParam<Case> {
 protected:
  testing::SimTestPlatform sim;

  // Built-in 11 is added before 10 but its name sorts later, so the builtin case expecting 10
  // shows the choice goes by name, not by insertion order or id.
  void build(World world) {
    using platform::kTransportBuiltIn;
    using platform::kTransportUsb;
    if (world == World::none) return;
    if (world != World::externalsOnly) {
      sim.world.addDevice(device(11, "BuiltInZ", "Zed Internal", kTransportBuiltIn));
      sim.world.addDevice(device(10, "BuiltInMic", "MacBook Microphone", kTransportBuiltIn));
    }
    sim.world.addDevice(device(20, "usb-1", "USB Mic", kTransportUsb));
    // This device's uid equals the keyword "default", which wins, so the device is reachable only
    // by its id.
    sim.world.addDevice(device(21, "default", "Odd Device", kTransportUsb));
    // A device with no uid. The empty-text case expects it to be chosen, so a missing uid matches
    // empty text.
    if (world == World::withEmptyUid) sim.world.addDevice(device(30, std::nullopt, "No UID", kTransportUsb));
  }
};

TEST_P(ResolveMicTest, ChoosesTheDeviceOrFallsBack) {
  const Case& c = GetParam();
  UErrorCode status = U_ZERO_ERROR;
  // Pins the process-wide ICU default locale so every case runs under the same locale whatever the
  // machine's setting.
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  build(c.world);
  const MicChoice chosen = resolveMic(c.text, sim.world.hardware());
  // Maps the choice to its id, or to nullopt when no device was chosen, the same encoding
  // Case::expected uses for the system default.
  EXPECT_EQ(chosen.device ? std::optional(chosen.device->id) : std::nullopt, c.expected);
  EXPECT_EQ(chosen.fallback, c.fallback);
}

// An unmatched text falls back to the first built-in when one exists (USB-1 gives 10) and to the
// default otherwise. 4294967316 is 2^32 + 20, so rejecting it shows ids do not wrap around to 20.
// The empty text leaves two spaces in its message.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveMicTest,
    ::testing::Values(
        Case{"DefaultKeyword", World::builtins, "default", std::nullopt, std::nullopt},
        Case{"BuiltinKeywordTakesTheFirstBuiltInByName", World::builtins, "builtin", 10, std::nullopt},
        Case{"BuiltinKeywordWithoutBuiltIn", World::externalsOnly, "builtin", std::nullopt,
             "No built-in microphone found"},
        Case{"KeywordsAreCaseSensitive", World::externalsOnly, "Default", std::nullopt, "Microphone Default not found"},
        Case{"Uid", World::builtins, "usb-1", 20, std::nullopt},
        Case{"UidInAnotherCaseIsNotAMatch", World::builtins, "USB-1", 10, "Microphone USB-1 not found"},
        Case{"Id", World::builtins, "20", 20, std::nullopt},
        Case{"IdWithLeadingZeros", World::builtins, "00020", 20, std::nullopt},
        Case{"IdWithPlus", World::builtins, "+20", 20, std::nullopt},
        Case{"KeywordUidReachableByIdOnly", World::externalsOnly, "21", 21, std::nullopt},
        Case{"IdTooLarge", World::externalsOnly, "4294967316", std::nullopt, "Microphone 4294967316 not found"},
        Case{"NegativeId", World::externalsOnly, "-20", std::nullopt, "Microphone -20 not found"},
        Case{"EmptyTextMatchesAnEmptyUid", World::withEmptyUid, "", 30, std::nullopt},
        Case{"EmptyTextWithoutEmptyUid", World::externalsOnly, "", std::nullopt, "Microphone  not found"},
        Case{"NoDevicesAtAll", World::none, "usb-1", std::nullopt, "Microphone usb-1 not found"},
        Case{"NoDevicesDefault", World::none, "default", std::nullopt, std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The second call sees the removal, so each resolve reads the hardware afresh rather than reusing
// an earlier answer.
TEST(ResolveMicUnplug, ADeviceUnpluggedBetweenCallsFallsBack) {
  testing::SimTestPlatform sim;
  sim.world.addDevice(device(20, "usb-1", "USB Mic", platform::kTransportUsb));
  EXPECT_EQ(resolveMic("usb-1", sim.world.hardware()).device->id, 20u);
  sim.world.unplug(20);
  EXPECT_EQ(resolveMic("usb-1", sim.world.hardware()), (MicChoice{std::nullopt, "Microphone usb-1 not found"}));
}

TEST(ParseDeviceId, UnsignedDecimalOnly) {
  // One optional sign and leading zeros are accepted, and "-0" parses as 0, but any negative
  // value, whitespace, hex, exponents, doubled signs and values above 4294967295 are refused.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {{"0", 0},
                                                                        {"-0", 0},
                                                                        {"+7", 7},
                                                                        {"007", 7},
                                                                        {"4294967295", 4294967295u},
                                                                        {"", {}},
                                                                        {"+", {}},
                                                                        {"-", {}},
                                                                        {"-1", {}},
                                                                        {"4294967296", {}},
                                                                        {" 1", {}},
                                                                        {"1 ", {}},
                                                                        {"0x10", {}},
                                                                        {"1e3", {}},
                                                                        {"++1", {}},
                                                                        {"99999999999999999999999", {}}};
  // Quotes the text in failure output so that leading or trailing spaces stay visible.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseDeviceId(text), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace velmor
