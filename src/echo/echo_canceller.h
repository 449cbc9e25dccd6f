#pragma once
// Takes the echo of what plays out of the microphone, frame by frame, with the canceller
// module (echo_module.h) opened on first use. The module is looked for beside the program
// as installed (<prefix>/bin/../lib/velmor-audio/) and in the build tree.
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmor {

// Rates whose 10 ms frames the canceller takes as they are.
bool echoCancellerTakesRate(double rate);

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // One 10 ms frame: `near` (the microphone's part) loses the echo of `far` (what plays).
  // False when the canceller refused the frame; `near` is then left as it was.
  virtual bool process(std::span<const float> far, std::span<float> near) = 0;
};

// A canceller for 10 ms mono frames at `rate`, or why there is none.
std::variant<std::unique_ptr<EchoCanceller>, std::string> makeEchoCanceller(int rate);

// Where the module is looked for, in order.
std::vector<std::string> echoModuleDirectories();

// The path of the module that makeEchoCanceller opened, empty until one was opened.
std::string openedEchoModule();

}  // namespace velmor
