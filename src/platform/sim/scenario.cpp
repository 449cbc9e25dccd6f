/*
 * Turns a scenario written as JSON into the settings and scheduled events of a simulated world:
 * devices, the default input, device-list quirks, audio speed, processes, the system-audio and
 * screen-capture side, and a timeline. Each parser gives absent keys a default. A malformed value
 * throws, either as std::invalid_argument from here or from the JSON library's at and get.
 * applyScenario sets everything up front, then parses each timeline step into a closure at once
 * and schedules it, so a bad step fails while the scenario is applied rather than when its time
 * comes.
 */
#include "platform/sim/scenario.h"

#include <stdexcept>

#include "platform/sim/sim_system_audio.h"

namespace velmor::platform::sim {

// A name the scenario does not set reads as no value, not as an empty string.
std::optional<std::string> ScenarioEnvironment::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::uint32_t parseTransport(const std::string& text) {
  // Exactly four characters are accepted; they are copied into a null-terminated array for
  // fourCharCode, so a code of any other length throws before any conversion.
  if (text.size() != 4) throw std::invalid_argument("transport must be a four-character code: " + text);
  const char code[5] = {text[0], text[1], text[2], text[3], '\0'};
  return fourCharCode(code);
}

// There are three cases. An absent key gives the fallback, a key set to null gives no value at
// all, and anything else must be a string. For example, a device with id 7 and no "uid" gets
// "sim-7", and with "uid": null it gets none.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key, const std::string& fallback) {
  if (!json.contains(key)) return fallback;
  if (json.at(key).is_null()) return std::nullopt;
  return json.at(key).get<std::string>();
}

// Every field has a default: 48000 Hz, signed integers, 2 interleaved channels. Any type other
// than "float" counts as integer.
StreamDescription parseFormat(const nlohmann::json& json) {
  StreamDescription format;
  format.sampleRate = json.value("rate", 48000.0);
  format.type =
      json.value("type", std::string("int")) == "float" ? SampleType::floatingPoint : SampleType::signedInteger;
  // The bit depth is read after the type so that its default follows it: "type": "float" alone
  // gives 32 bits, and no type gives 16.
  format.bitsPerChannel = json.value("bits", format.type == SampleType::floatingPoint ? 32u : 16u);
  format.channelsPerFrame = json.value("channels", 2u);
  format.interleaved = json.value("interleaved", true);
  return format;
}

// The keys are tried in order (silence, speech, then sine), so a segment with both "silence" and
// "sine" is silence. A segment with neither "silence" nor "speech" must carry "sine", or at
// throws. Sine defaults to half amplitude and speech to full; both last one second unless
// "seconds" says otherwise.
AudioSegment parseSegment(const nlohmann::json& json) {
  AudioSegment segment;
  if (json.contains("silence")) {
    segment.kind = AudioSegment::Kind::silence;
    segment.seconds = json.at("silence").get<double>();
  } else if (json.contains("speech")) {
    segment.kind = AudioSegment::Kind::speech;
    segment.voice = json.at("speech").get<std::uint32_t>();
    segment.amplitude = json.value("amplitude", 1.0);
    segment.seconds = json.value("seconds", 1.0);
  } else {
    segment.kind = AudioSegment::Kind::sine;
    segment.frequency = json.at("sine").get<double>();
    segment.amplitude = json.value("amplitude", 0.5);
    segment.seconds = json.value("seconds", 1.0);
  }
  return segment;
}

std::optional<AudioObjectId> optionalId(const nlohmann::json& json) {
  // JSON null stands for no device; any other value must convert to an id.
  if (json.is_null()) return std::nullopt;
  return json.get<AudioObjectId>();
}

SimAudio parseAudio(const nlohmann::json& json) {
  SimAudio audio;
  // The format keeps SimAudio's own default unless one is given; segments keep the order of the
  // "audio" array.
  if (json.contains("format")) audio.format = parseFormat(json.at("format"));
  audio.bufferFrames = json.value("bufferFrames", 480u);
  // Buffer size defaults to 480 frames, and zero is refused here rather than raised.
  if (audio.bufferFrames == 0) throw std::invalid_argument("bufferFrames must be at least 1");
  for (const auto& segment : json.value("audio", nlohmann::json::array()))
    audio.segments.push_back(parseSegment(segment));
  return audio;
}

TapStep parseStep(const std::string& name) {
  if (name == "createTap") return TapStep::createTap;
  if (name == "tapFormat") return TapStep::tapFormat;
  if (name == "aggregate") return TapStep::aggregate;
  if (name == "ioProc") return TapStep::ioProc;
  if (name == "start") return TapStep::start;
  // Any name other than these five throws, with the name in the message.
  throw std::invalid_argument("unknown tap step: " + name);
}

std::vector<Display> parseDisplays(const nlohmann::json& json) {
  std::vector<Display> displays;
  for (const auto& display : json) {
    // Each display needs an id; its name defaults to "Display".
    displays.push_back(Display{display.at("id").get<std::uint32_t>(), display.value("name", std::string("Display"))});
  }
  return displays;
}

// The "systemAudio" section: taps, outputs and their defaults, failures of the tap's build
// steps, and the screen-capture side.
void applySystemAudio(const nlohmann::json& json, SimSystemAudio& system, std::int32_t ownProcess) {
  // Taps are available unless the scenario says "taps": false.
  system.setTapsAvailable(json.value("taps", true));
  for (const auto& output : json.value("outputs", nlohmann::json::array())) {
    // An output with no "uid" gets "output-" followed by its id as JSON text, so id 42 gives
    // "output-42". With "uid": null it has none, and outputDeviceUID then answers with an empty
    // string.
    system.addOutputDevice(output.at("id").get<AudioObjectId>(),
                           optionalText(output, "uid", "output-" + output.at("id").dump()));
  }
  // Only keys that are present change the defaults. A null default output makes reading it fail.
  if (json.contains("defaultOutput")) system.setDefaultOutput(optionalId(json.at("defaultOutput")));
  if (json.contains("defaultSystemOutput")) system.setDefaultSystemOutput(optionalId(json.at("defaultSystemOutput")));
  if (json.contains("tapFormat")) system.setTapFormat(parseFormat(json.at("tapFormat")));
  if (json.contains("tapAudio")) system.setTapAudio(parseAudio(json.at("tapAudio")));
  // Each entry fails a build step for "count" calls (one by default) with "status" (0 by default).
  // Status 0 makes most steps return a zero id or an empty format instead of an error. A later
  // entry for the same step replaces an earlier one.
  for (const auto& failure : json.value("fail", nlohmann::json::array())) {
    system.failStep(parseStep(failure.at("step").get<std::string>()),
                    StepFailure{failure.value("count", 1), failure.value("status", std::int64_t{0})});
  }
  // Displays, applications and the three call-number sets below are always set, so an absent key
  // means none.
  system.setDisplays(parseDisplays(json.value("displays", nlohmann::json::array())));
  std::vector<RunningApplication> applications;
  for (const auto& application : json.value("applications", nlohmann::json::array())) {
    // "self" stands for this process, whatever its id.
    const std::int32_t pid = application.at("pid").is_string() && application.at("pid") == "self"
                                 ? ownProcess
                                 : application.at("pid").get<std::int32_t>();
    // An application without "bundle" gets an empty string.
    applications.push_back(RunningApplication{pid, application.value("bundle", std::string())});
  }
  system.setApplications(std::move(applications));
  // These sets hold call numbers counted from 1 over the whole run: {2} fails only the second
  // shareable-content query, whoever makes it.
  system.failContentQueries(json.value("contentFailures", std::set<int>{}));
  system.refuseOutputs(json.value("outputRefusals", std::set<int>{}));
  system.failStarts(json.value("startFailures", std::set<int>{}));
  // Stream audio keeps the defaults set when SimSystemAudio was built unless the key is present.
  if (json.contains("streamAudio")) system.setStreamAudio(parseAudio(json.at("streamAudio")));
}

}  // namespace

// A device needs only an id. Uid and name fall back to "sim-<id>" and "Device <id>", and null
// leaves either unset.
SimDevice parseDevice(const nlohmann::json& json) {
  SimDevice device;
  device.id = json.at("id").get<AudioObjectId>();
  device.uid = optionalText(json, "uid", "sim-" + std::to_string(device.id));
  device.name = optionalText(json, "name", "Device " + std::to_string(device.id));
  device.transport = parseTransport(json.value("transport", std::string("bltn")));
  // One input buffer unless listed; "fail" names the reads that are to fail on this device.
  device.inputBuffers = json.value("inputBuffers", std::vector<std::uint32_t>{1});
  for (const auto& read : json.value("fail", std::vector<std::string>{})) device.failingReads.insert(read);
  // By default a device opens by uid and neither fails nor refuses input or output.
  device.openableByUid = json.value("openableByUid", true);
  device.inputFailures = json.value("inputFailures", 0);
  device.startFailures = json.value("startFailures", 0);
  device.refuseInput = json.value("refuseInput", false);
  device.refuseOutput = json.value("refuseOutput", false);
  if (json.contains("format")) device.format = parseFormat(json.at("format"));
  device.bufferFrames = json.value("bufferFrames", 480u);
  if (device.bufferFrames == 0) throw std::invalid_argument("bufferFrames must be at least 1");
  for (const auto& segment : json.value("audio", nlohmann::json::array()))
    device.audio.push_back(parseSegment(segment));
  if (json.contains("echo")) {
    const auto& echo = json.at("echo");
    EchoPath path;
    // Each echo field starts from EchoPath's own default and the check runs on the merged result,
    // so an echo that omits "filter" is refused only if that default is empty.
    path.delay = echo.value("delay", path.delay);
    path.lossDb = echo.value("lossDb", path.lossDb);
    path.filter = echo.value("filter", path.filter);
    if (path.filter.empty() || path.delay < 0) throw std::invalid_argument("an echo needs a filter and a delay >= 0");
    device.echo = path;
  }
  return device;
}

std::map<std::string, std::string> scenarioEnvironment(const nlohmann::json& scenario) {
  // An absent "environment" gives an empty map; every value must be a string.
  return scenario.value("environment", std::map<std::string, std::string>{});
}

namespace {

// Keys are tested in a fixed order and only the first match counts. Values are parsed now and
// captured by copy. The world is captured by reference and must outlive every scheduled closure.
std::function<void()> parseAction(const nlohmann::json& step, SimWorld& world) {
  if (step.contains("unplug")) {
    const auto id = step.at("unplug").get<AudioObjectId>();
    return [&world, id] { world.unplug(id); };
  }
  if (step.contains("plug")) {
    // The device is parsed here, so a malformed "plug" throws while the scenario is applied.
    return [&world, device = parseDevice(step.at("plug"))] { world.addDevice(device); };
  }
  if (step.contains("runtimeError")) {
    std::optional<PlatformError> error;
    // Null posts a runtime error with no error value; a string becomes the error's message.
    if (!step.at("runtimeError").is_null()) {
      error = PlatformError{"sim.capture", -11819, step.at("runtimeError").get<std::string>()};
    }
    return [&world, error] { world.postRuntimeError(error); };
  }
  if (step.contains("interrupt")) return [&world] { world.postInterruption(); };
  if (step.contains("defaultInput")) {
    std::optional<AudioObjectId> id;
    // Null clears the default input here, whereas the top-level "defaultInput" leaves it untouched
    // when null.
    if (!step.at("defaultInput").is_null()) id = step.at("defaultInput").get<AudioObjectId>();
    return [&world, id] { world.setDefaultInput(id); };
  }
  if (step.contains("processes")) {
    return [&world, table = parseProcessTable(step.at("processes"))] { world.processes().set(table); };
  }
  if (step.contains("inputFailures")) {
    const auto id = step.at("inputFailures").at("device").get<AudioObjectId>();
    const int count = step.at("inputFailures").at("count").get<int>();
    return [&world, id, count] { world.setInputFailures(id, count); };
  }
  if (step.contains("defaultOutput")) {
    const auto id = optionalId(step.at("defaultOutput"));
    return [&world, id] { world.systemAudio().setDefaultOutput(id); };
  }
  if (step.contains("defaultSystemOutput")) {
    const auto id = optionalId(step.at("defaultSystemOutput"));
    return [&world, id] { world.systemAudio().setDefaultSystemOutput(id); };
  }
  if (step.contains("echoDelay")) {
    const auto id = step.at("echoDelay").at("device").get<AudioObjectId>();
    const double seconds = step.at("echoDelay").at("seconds").get<double>();
    return [&world, id, seconds] { world.setEchoDelay(id, seconds); };
  }
  if (step.contains("tapIO")) {
    // Any value but "stop" resumes tap IO.
    const bool stopped = step.at("tapIO").get<std::string>() == "stop";
    return [&world, stopped] { world.systemAudio().setTapIOStopped(stopped); };
  }
  if (step.contains("streamStop")) {
    // The step's "code" replaces the default code when given.
    const PlatformError error{"sim.screencapture", step.value("code", std::int64_t{-3821}),
                              step.at("streamStop").get<std::string>()};
    return [&world, error] { world.systemAudio().stopStreams(error); };
  }
  if (step.contains("displays")) {
    auto displays = parseDisplays(step.at("displays"));
    return [&world, displays] { world.systemAudio().setDisplays(displays); };
  }
  // An unknown step throws with the whole step, as JSON text, in the message.
  throw std::invalid_argument("unknown timeline action: " + step.dump());
}

}  // namespace

void applyScenario(const nlohmann::json& scenario, SimWorld& world, std::int32_t ownProcess) {
  for (const auto& device : scenario.value("devices", nlohmann::json::array())) world.addDevice(parseDevice(device));
  // A missing or null top-level default input leaves the world's own setting.
  if (scenario.contains("defaultInput") && !scenario.at("defaultInput").is_null()) {
    world.setDefaultInput(scenario.at("defaultInput").get<AudioObjectId>());
  }
  world.setDeviceListFails(scenario.value("deviceListFails", false));
  world.setDeviceListSlack(scenario.value("deviceListSlack", 0u));
  world.setNoDefaultCaptureDevice(scenario.value("noDefaultCaptureDevice", false));
  world.setAudioSpeed(scenario.value("audioSpeed", 1.0));
  if (scenario.contains("processes")) world.processes().set(parseProcessTable(scenario.at("processes")));
  // The system-audio section is applied even when absent, as an empty object, so its defaults take
  // effect: taps available, no displays, no scripted failures.
  applySystemAudio(scenario.value("systemAudio", nlohmann::json::object()), world.systemAudio(), ownProcess);

  for (const auto& step : scenario.value("timeline", nlohmann::json::array())) {
    // Each "at" is a number of seconds; a step without one throws.
    world.schedule(seconds(step.at("at").get<double>()), parseAction(step, world));
  }
}

}  // namespace velmor::platform::sim
