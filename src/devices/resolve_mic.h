#pragma once
// Turns the --mic text into an input device, or none for the system default. Never fails:
// what cannot be found is replaced by a fallback, which the parent is told of.
#include <optional>
#include <string>

#include "devices/input_devices.h"

namespace velmor {

struct MicChoice {
  std::optional<InputDevice> device;  // none: the system default
  // When the text named nothing that exists: the start of the message that says so
  // ("Microphone X not found", "No built-in microphone found"). Whoever opens the device ends
  // it with what is then used, which only the opening can tell.
  std::optional<std::string> fallback;
  bool operator==(const MicChoice&) const = default;
};

MicChoice resolveMic(const std::string& text, platform::AudioHardware& hardware);

// An unsigned 32-bit decimal: digits with an optional plus sign ("-" only for zero).
std::optional<std::uint32_t> parseDeviceId(const std::string& text);

}  // namespace velmor
