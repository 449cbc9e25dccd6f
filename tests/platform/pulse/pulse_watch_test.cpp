// The microphone watch against a private server: recording clients come and go, pause,
// record only what the speakers play, or are another velmor-audio; each change is in the
// next line, under the client's own identifier.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pulse/pulse_processes.h"
#include "support/audio_server.h"
#include "support/pipewire_server.h"
#include "support/subprocess.h"

// Declared so the Child constructor can copy the test's own environment into each spawned client.
extern char** environ;

namespace velmor {
namespace {

using testing::AudioServer;
using testing::ProcessOptions;
using testing::ProcessResult;

// Each watch test gets a private server with speakers and a microphone named "mic" on the USB bus,
// made the default source; the second test adds the same microphone again after a restart, because
// the restarted server has none.
std::unique_ptr<AudioServer> startServer(testing::ServerKind kind) {
  auto server = AudioServer::start(kind);
  server->addSpeakers("speakers");
  server->addMicrophone(testing::Microphone{"mic", "Desk Mic", {{"device.bus", "usb"}}});
  server->setDefaultSource("mic");
  return server;
}

// A client process that runs until the object goes; its output is thrown away.
class Child {
 public:
  // Runs the client against the given server by passing the server's client environment as the
  // overrides.
  Child(const std::string& binary, const std::vector<std::string>& args, const AudioServer& server)
      : Child(binary, args, server.clientEnvironment()) {}
  // Builds argv with the binary as argv[0], then an environment that copies the test's, leaves out
  // every variable an override names, and appends the overrides. For example, PULSE_SERVER=a in
  // the test's environment and an override PULSE_SERVER=b pass only PULSE_SERVER=b.
  Child(const std::string& binary, const std::vector<std::string>& args, const testing::Environment& overrides) {
    std::vector<std::string> argStore{binary};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp point into the strings of argStore and envStore, so those vectors must stay
    // alive and unchanged until posix_spawn has run.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // rfind at position 0 is a prefix test, and the '=' belongs to the prefix, so an override
      // for PULSE does not drop PULSE_SERVER.
      const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& kv) { return entry.rfind(kv.first + "=", 0) == 0; });
      if (!replaced) envStore.push_back(entry);
    }
    for (const auto& [k, v] : overrides) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is read from /dev/null and both output streams are written to it, so the
    // client's output is thrown away.
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // posix_spawn does not search PATH, so every caller passes a full path. On failure pid_ stays
    // -1: the test records the failure, and stop() then does nothing.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << "cannot start " << binary;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // SIGTERM followed by a blocking waitpid means the process has ended when stop returns. Callers
  // rely on that before they wait for its stream to leave the server's list. Resetting pid_ makes
  // a second call, and the destructor, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A client of our own, with recording streams the test opens and pauses (corks) at will.
class TestClient {
 public:
  // A level meter is what a sound settings panel or a mixer opens while it shows an input's
  // level: a peak-detecting stream of 25 floats a second.
  enum class Kind { recording, levelMeter };

  // Connects under the mainloop lock and waits until the context is ready or has failed. A failed
  // connection only ends the wait; nothing here asserts on it. application.id is the property the
  // watch is expected to list this client under.
  TestClient(const AudioServer& server, const std::string& applicationId) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, applicationId.c_str());
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "test client", properties);
    pa_proplist_free(properties);
    // The state callback is set before pa_context_connect, so every state change wakes
    // pa_threaded_mainloop_wait.
    pa_context_set_state_callback(context_, signalLoop, loop_);
    pa_context_connect(context_, server.address().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  // Streams and the context are released while the lock is held. The loop is unlocked before
  // pa_threaded_mainloop_stop, which has to be called unlocked.
  ~TestClient() {
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream* stream : streams_) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Opens a stream on `source` and returns its number once the server runs it.
  std::size_t open(const std::string& source, Kind kind) {
    pa_threaded_mainloop_lock(loop_);
    const bool meter = kind == Kind::levelMeter;
    // A level meter asks for 25 mono float frames a second. A recording asks for 16 kHz mono
    // signed 16-bit.
    const pa_sample_spec sampleSpec =
        meter ? pa_sample_spec{PA_SAMPLE_FLOAT32LE, 25, 1} : pa_sample_spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_stream* stream = pa_stream_new(context_, meter ? "Peak detect" : "recording", &sampleSpec, nullptr);
    pa_stream_set_state_callback(stream, signalStream, loop_);
    // The read callback drops every fragment it can peek, holes included, so unread data never
    // builds up on the stream.
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, std::size_t, void*) {
          const void* data = nullptr;
          std::size_t bytes = 0;
          while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0)
            pa_stream_drop(s);
        },
        nullptr);
    // maxlength of -1 leaves the server's default in place. A fragment of one float asks for each
    // peak value as soon as it is measured.
    pa_buffer_attr meterBuffer{};
    meterBuffer.maxlength = static_cast<std::uint32_t>(-1);
    meterBuffer.fragsize = sizeof(float);
    const auto flags =
        meter ? static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)
              : PA_STREAM_NOFLAGS;
    // Plain recordings pass no buffer attributes and no flags, so they get the server's defaults.
    pa_stream_connect_record(stream, source.c_str(), meter ? &meterBuffer : nullptr, flags);
    while (pa_stream_get_state(stream) != PA_STREAM_READY && PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      pa_threaded_mainloop_wait(loop_);
    }
    EXPECT_EQ(pa_stream_get_state(stream), PA_STREAM_READY) << "the test's own client could not record";
    streams_.push_back(stream);
    pa_threaded_mainloop_unlock(loop_);
    // The returned number is the stream's index in streams_, the value cork takes: 0 for a
    // client's first stream, 1 for its second.
    return streams_.size() - 1;
  }

  // Returns once the server has paused (or resumed) the stream.
  void cork(std::size_t stream, bool paused) {
    // The completion callback signals the loop, and the wait lasts while the operation runs. When
    // pa_stream_cork returns no operation, the call returns at once.
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_stream_cork(
        streams_.at(stream), paused ? 1 : 0,
        [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    while (operation && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    if (operation) pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  // The 0 passed to pa_threaded_mainloop_signal means the callback does not wait for the waiting
  // thread to accept.
  static void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void signalStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // The client owns every stream in streams_, and the destructor disconnects and unreferences each
  // one.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_stream*> streams_;
};

// Waits until the server lists `count` recording streams.
void awaitStreams(const AudioServer& server, std::size_t count) {
  // Polls every 20 ms for up to 10 s. A failed ASSERT_LT returns only from this function, so the
  // test is marked failed and the caller goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.pactlJson({"list", "source-outputs"}).size() != count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never had " << count << " recording streams";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// nlohmann's default object keeps its keys sorted, so a line reads {"apps":[...],"type":"mic"}
// followed by a newline, matching what the watch is expected to print.
std::string watchLine(const std::vector<std::string>& apps) {
  return nlohmann::json{{"type", "mic"}, {"apps", apps}}.dump() + "\n";
}

// What parecord calls itself: the binary behind the name (pacat, on Debian).
std::string parecordBinary() { return std::filesystem::canonical("/usr/bin/parecord").filename().string(); }

// The fixture does nothing but run every test once for each kind in kServerKinds.
class PulseWatch : public ::testing::TestWithParam<testing::ServerKind> {};
INSTANTIATE_TEST_SUITE_P(, PulseWatch, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

TEST_P(PulseWatch, EachRecordingClientIsInTheNextLineUnderItsOwnIdentifier) {
  const auto started = startServer(GetParam());
  const AudioServer& server = *started;
  // Records only what the speakers play, from before the start to the end: never listed.
  Child systemRecorder(
      "/usr/bin/parecord",
      {"--device=speakers.monitor", "--property=application.id=org.example.SystemRecorder", "/dev/null"}, server);
  // The monitor recorder is on the server before the watch starts. The first expected line is
  // still empty, which shows a recorder of speakers.monitor is never listed.
  awaitStreams(server, 1);

  std::unique_ptr<TestClient> corkable;
  std::unique_ptr<Child> parecord;
  std::unique_ptr<Child> secondVelmor;
  // handled counts the lines already acted on. One call can bring several new lines, and the inner
  // loop runs the step for each in turn.
  std::size_t handled = 0;
  ProcessOptions options;
  options.args = {"--watch"};
  for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
  options.timeout = std::chrono::seconds(60);
  // One change after each line, made complete on the server before the next look.
  options.signalWhen = [&](const std::string& out, const std::string&) {
    const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    for (; handled < lines; ++handled) {
      switch (handled) {
        case 0:
          corkable = std::make_unique<TestClient>(server, "org.example.Corkable");
          corkable->open("mic", TestClient::Kind::recording);
          break;
        case 1:
          parecord = std::make_unique<Child>("/usr/bin/parecord", std::vector<std::string>{"--device=mic", "/dev/null"},
                                             server);
          // Three streams: the monitor recorder, Corkable's recording and parecord.
          awaitStreams(server, 3);
          break;
        case 2: corkable->cork(0, true); break;
        case 3:
          parecord->stop();
          // Two streams remain: the monitor recorder and Corkable's corked stream, which still
          // exists but is expected to be left out of the next line.
          awaitStreams(server, 2);
          break;
        case 4:
          secondVelmor = std::make_unique<Child>(VELMOR_AUDIO_BINARY, std::vector<std::string>{"--mic", "mic"}, server);
          awaitStreams(server, 3);
          break;
        default: return SIGTERM;
      }
    }
    return 0;
  };
  const ProcessResult result = runProcess(VELMOR_AUDIO_BINARY, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderrBytes, "");
  // The expected lines name parecord by the binary the path resolves to.
  const std::string binary = parecordBinary();
  EXPECT_EQ(result.stdoutBytes, watchLine({}) + watchLine({"org.example.Corkable"}) +
                                    watchLine({"org.example.Corkable", binary}) + watchLine({binary}) + watchLine({}) +
                                    watchLine({"velmor-audio"}));
}

// A level meter on the microphone (a sound settings panel, a mixer) records nothing and is
// never listed; the same client recording for real is. A PipeWire-native recorder is listed
// like any other. While the server is gone nobody records; once it is back, its recorders are
// listed again. SIGINT ends the watch with status 0. One change after each line.
TEST_P(PulseWatch, LevelMetersAreNotRecordingsAndTheWatchOutlivesTheServer) {
  const auto started = startServer(GetParam());
  AudioServer& server = *started;
  const std::string parecord = parecordBinary();
  std::unique_ptr<TestClient> meter;
  std::unique_ptr<Child> recorder;
  std::unique_ptr<Child> nativeRecorder;
  // Step i runs once line i has appeared, so expected[i + 1] is the line that follows step i.
  std::vector<std::function<void()>> steps{
      // The meter alone changes nothing; with a recorder, the recorder alone is listed.
      [&] {
        meter = std::make_unique<TestClient>(server, "org.example.Meter");
        meter->open("mic", TestClient::Kind::levelMeter);
        recorder =
            std::make_unique<Child>("/usr/bin/parecord", std::vector<std::string>{"--device=mic", "/dev/null"}, server);
        // Two streams: the meter's peak-detect stream and parecord. Only parecord is expected in
        // the next line.
        awaitStreams(server, 2);
      },
      [&] {
        // This is the meter client's second stream, index 1, and a real recording, so the client
        // is now expected in the list under its application.id.
        meter->open("mic", TestClient::Kind::recording);
        awaitStreams(server, 3);
      },
      [&] {
        recorder->stop();
        awaitStreams(server, 2);
      }};
  std::vector<std::vector<std::string>> expected{
      {}, {parecord}, {"org.example.Meter", parecord}, {"org.example.Meter"}};
  // Only for a PipeWire server: pw-record runs with the server's own environment and is expected
  // under "pw-cat".
  if (server.kind() == testing::ServerKind::pipeWire) {
    steps.push_back([&] {
      // dynamic_cast to a reference throws std::bad_cast for any other server type; the kind check
      // above keeps this to PipeWire servers.
      const auto environment = dynamic_cast<const testing::PipeWireServer&>(server).serverEnvironment();
      nativeRecorder = std::make_unique<Child>(testing::installedProgram("pw-record"),
                                               std::vector<std::string>{"--target", "mic", "/dev/null"}, environment);
      awaitStreams(server, 3);
    });
    expected.push_back({"org.example.Meter", "pw-cat"});
  }
  // No wait follows the crash, because the next expected line is empty: nobody records while the
  // server is gone.
  steps.push_back([&] { server.crash(); });
  expected.push_back({});
  steps.push_back([&] {
    // The old clients are released, the microphone is added to the restarted server, and only a
    // fresh parecord records there, so the last line lists it alone.
    meter.reset();
    nativeRecorder.reset();
    server.restart();
    server.addMicrophone(testing::Microphone{"mic", "Desk Mic", {{"device.bus", "usb"}}});
    recorder =
        std::make_unique<Child>("/usr/bin/parecord", std::vector<std::string>{"--device=mic", "/dev/null"}, server);
    awaitStreams(server, 1);
  });
  expected.push_back({parecord});

  std::size_t handled = 0;
  ProcessOptions options;
  options.args = {"--watch"};
  for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
  options.timeout = std::chrono::seconds(60);
  options.signalWhen = [&](const std::string& out, const std::string&) {
    const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    for (; handled < lines; ++handled) {
      // Once every step has run, the next line brings SIGINT, and the watch is expected to end
      // with status 0 and no terminating signal.
      if (handled >= steps.size()) return SIGINT;
      steps[handled]();
    }
    return 0;
  };
  const ProcessResult result = runProcess(VELMOR_AUDIO_BINARY, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderrBytes, "");
  std::string lines;
  for (const auto& apps : expected) lines += watchLine(apps);
  EXPECT_EQ(result.stdoutBytes, lines);
}

// With no server to reach, the watch is expected to print one empty line, show nothing on stderr,
// and exit 0 on SIGTERM.
TEST(PulseWatchWithoutServer, NoServerIsNobodyRecording) {
  ProcessOptions options;
  options.args = {"--watch"};
  options.env["PULSE_SERVER"] = "unix:/nonexistent/velmor/native";
  options.signalWhen = [](const std::string& out, const std::string&) { return out.empty() ? 0 : SIGTERM; };
  const ProcessResult result = runProcess(VELMOR_AUDIO_BINARY, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdoutBytes, watchLine({}));
  EXPECT_EQ(result.stderrBytes, "");
}

// A row of properties set on a fresh proplist, with the identifier expected from them; nullopt
// means none is expected.
struct IdentifierCase {
  std::vector<std::pair<const char*, const char*>> properties;
  std::optional<std::string> identifier;
};

// The order is application.id, then the portal app_id, then the process binary. Empty values are
// skipped, so the third row falls through to "zoom". application.name alone, an empty list and a
// null list each yield no identifier.
TEST(PulseClientIdentifier, PrefersTheApplicationIdThenFlatpaksThenTheBinary) {
  const std::vector<IdentifierCase> table{
      {{{"application.id", "org.gnome.Cheese"},
        {"pipewire.access.portal.app_id", "org.flatpak.App"},
        {"application.process.binary", "cheese"}},
       "org.gnome.Cheese"},
      {{{"pipewire.access.portal.app_id", "com.slack.Slack"}, {"application.process.binary", "slack"}},
       "com.slack.Slack"},
      {{{"application.id", ""}, {"pipewire.access.portal.app_id", ""}, {"application.process.binary", "zoom"}}, "zoom"},
      {{{"application.name", "Zoom Meetings"}}, std::nullopt},
      {{}, std::nullopt}};
  for (const auto& row : table) {
    pa_proplist* properties = pa_proplist_new();
    for (const auto& [key, value] : row.properties) pa_proplist_sets(properties, key, value);
    EXPECT_EQ(platform::pulse::applicationIdOf(properties), row.identifier);
    pa_proplist_free(properties);
  }
  EXPECT_EQ(platform::pulse::applicationIdOf(nullptr), std::nullopt);
}

}  // namespace
}  // namespace velmor
