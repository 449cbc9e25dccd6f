#pragma once
// The command line, parsed once at start-up into an immutable record.
#include <optional>
#include <string>
#include <vector>

namespace velmor {

struct Arguments {
  double rate = 16000;
  std::optional<std::string> micDevice;
  bool system = false;
  bool listDevices = false;
  bool watch = false;
  bool events = false;
  bool ask = false;
  double hours = 24;
  bool accessOnly = false;
  // Capture: the microphone loses the echo of system audio before mixing.
  bool echoCancel = false;
  // Capture: the text after "--channels", as given; none means one channel.
  std::optional<std::string> channels;

  bool operator==(const Arguments&) const = default;
};

// Total: every argument vector (element 0 is the program path) yields a record.
Arguments parseArguments(const std::vector<std::string>& argv);

// The channel count "--channels" asks for, 1 or 2; none when it asks for anything else.
std::optional<int> channelCount(const Arguments& args);

// A floating-point number in the C locale's syntax, consuming the whole text.
std::optional<double> parseNumber(const std::string& text);

}  // namespace velmor
