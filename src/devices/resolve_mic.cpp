/*
 * Turns the --mic text into a device choice. "default" gives no device, and "builtin" gives the
 * first built-in by name. Other text is matched first as a unique ID, then as a decimal device ID.
 * A miss also carries a message naming the text.
 */
#include "devices/resolve_mic.h"

#include <algorithm>

namespace velmor {

std::optional<std::uint32_t> parseDeviceId(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after every digit, so the value never overflows 64 bits; "4294967296" is refused.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  // Only zero may carry a minus: "-0" gives 0, "-5" none.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

MicChoice resolveMic(const std::string& text, platform::AudioHardware& hardware) {
  // Read unsorted: only the built-in choice needs the list's order, and only it loads the collation.
  const std::vector<InputDevice> devices = unsortedInputDevices(hardware);
  if (text == "default") return {};
  if (text == "builtin") {
    if (const auto builtin = firstBuiltinByName(devices)) return {builtin, std::nullopt};
    return {std::nullopt, "No built-in microphone found"};
  }
  // UID wins first: a device whose UID is "3" beats device ID 3.
  const auto byUid = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.uid == text; });
  if (byUid != devices.end()) return {*byUid, std::nullopt};
  if (const auto id = parseDeviceId(text)) {
    const auto byId = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.id == *id; });
    if (byId != devices.end()) return {*byId, std::nullopt};
  }
  return {firstBuiltinByName(devices), "Microphone " + text + " not found"};
}

}  // namespace velmor
