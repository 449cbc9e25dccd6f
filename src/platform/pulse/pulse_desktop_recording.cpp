#include "platform/pulse/pulse_desktop_recording.h"

#include <set>
#include <vector>

namespace velmor::platform::pulse {
namespace {

std::string clientIdOf(const pa_proplist* properties) {
  const char* id = properties ? pa_proplist_gets(properties, "client.id") : nullptr;
  return id ? id : "";
}

}  // namespace

// One asking of the server for its playback routes: five lists in flight at once, answered
// in order on the mainloop.
struct DesktopRecording::Query {
  struct Recorder {
    std::uint32_t source = kNoIndex;
    std::uint32_t client = kNoIndex;
    std::uint32_t ownerModule = kNoIndex;
  };

  DesktopRecording* owner = nullptr;
  PlaybackRoutes routes;
  std::map<std::uint32_t, std::string> monitors;     // sink -> its monitor's name
  std::map<std::uint32_t, std::uint32_t> monitorOf;  // source -> the sink it monitors
  std::vector<Recorder> recorders;
  std::vector<pa_operation*> operations;
  int pending = 0;
  bool failed = false;

  ~Query() {
    for (pa_operation* operation : operations) {
      if (!operation) continue;
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
  }

  void add(pa_operation* operation) {
    if (!operation) {
      failed = true;
      return;
    }
    operations.push_back(operation);
    ++pending;
  }

  // One list is complete; the last one makes the plan.
  static void finished(Query* query, int eol) {
    if (eol < 0) query->failed = true;
    if (--query->pending == 0) query->owner->answered(*query);
  }

  static void onServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info && info->default_sink_name && *info->default_sink_name) {
      query->routes.defaultSink = info->default_sink_name;
    }
    finished(query, info ? 1 : -1);
  }
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) {
      query->routes.sinks.push_back(
          PlaybackSink{info->index, info->name ? info->name : "", info->owner_module, clientIdOf(info->proplist)});
      query->monitors[info->index] = info->monitor_source_name ? info->monitor_source_name : "";
    }
    if (eol != 0) finished(query, eol);
  }
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) {
      query->routes.streams.push_back(
          PlaybackStream{info->index, info->sink, info->client, info->owner_module, clientIdOf(info->proplist)});
    }
    if (eol != 0) finished(query, eol);
  }
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info && info->monitor_of_sink != PA_INVALID_INDEX) query->monitorOf[info->index] = info->monitor_of_sink;
    if (eol != 0) finished(query, eol);
  }
  static void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) query->recorders.push_back(Recorder{info->source, info->client, info->owner_module});
    if (eol != 0) finished(query, eol);
  }
};

DesktopRecording::DesktopRecording(Connection& connection, pa_sample_spec sampleSpec, CycleHandler onCycle)
    : connection_(connection), sampleSpec_(sampleSpec), onCycle_(std::move(onCycle)) {
  timer_ = std::make_unique<MixTimer>(connection_, sampleSpec_.channels, sampleSpec_.rate,
                                      [this](std::span<const float> samples) {
                                        if (running_) onCycle_(samples);
                                      });
}

DesktopRecording::~DesktopRecording() {
  query_.reset();
  streams_.clear();
  timer_.reset();
}

int DesktopRecording::start(Connection::Lock& lock) {
  if (running_) return PA_OK;
  if (!connection_.ensureConnected(lock)) return connection_.lastErrorCode(lock);
  connection_.followPlayback(lock);
  if (!timer_->start(lock)) return PA_ERR_INTERNAL;
  running_ = true;
  ask();
  return PA_OK;
}

void DesktopRecording::stop(Connection::Lock& lock) {
  running_ = false;
  query_.reset();
  askAgain_ = false;
  for (auto& [sink, stream] : streams_) stream->stop(lock);
  streams_.clear();
  timer_->stop(lock);
  applied_ = {};
}

void DesktopRecording::playbackChanged() { ask(); }

void DesktopRecording::connectionLost() {
  // The lost connection took its streams and requests with it; the clock goes on alone.
  query_.reset();
  askAgain_ = false;
  for (const auto& [sink, stream] : streams_) timer_->mix().removeSource(sink);
  streams_.clear();
  applied_ = {};
}

void DesktopRecording::ask() {
  if (!running_) return;
  if (query_) {
    askAgain_ = true;
    return;
  }
  Connection::Lock lock(connection_);  // held already, on the mainloop
  pa_context* context = connection_.context(lock);
  if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) return;
  auto query = std::make_unique<Query>();
  query->owner = this;
  Query* q = query.get();
  // Counted before any answer can come: the answers wait for the lock this thread holds.
  query->add(pa_context_get_server_info(context, Query::onServer, q));
  query->add(pa_context_get_sink_info_list(context, Query::onSink, q));
  query->add(pa_context_get_sink_input_info_list(context, Query::onSinkInput, q));
  query->add(pa_context_get_source_info_list(context, Query::onSource, q));
  query->add(pa_context_get_source_output_info_list(context, Query::onSourceOutput, q));
  if (query->failed) return;  // the connection is going: its loss is told separately
  query_ = std::move(query);
}

void DesktopRecording::answered(Query& query) {
  // The query goes once this returns: its requests are done, and it is not used again.
  std::unique_ptr<Query> done = std::move(query_);
  if (!query.failed) {
    for (const auto& recorder : query.recorders) {
      const auto it = query.monitorOf.find(recorder.source);
      if (it == query.monitorOf.end()) continue;
      query.routes.recordings.push_back(MonitorRecording{it->second, recorder.client, recorder.ownerModule});
    }
    apply(planRecording(query.routes), query.monitors);
  }
  if (askAgain_) {
    askAgain_ = false;
    ask();
  }
  // `done` owns `query`: it goes after the last use of it.
  for (pa_operation*& operation : done->operations) {
    pa_operation_unref(operation);
    operation = nullptr;
  }
}

void DesktopRecording::dropStream(std::uint32_t sink) {
  timer_->mix().removeSource(sink);
  streams_.erase(sink);
}

void DesktopRecording::apply(const RecordingPlan& plan, const std::map<std::uint32_t, std::string>& monitors) {
  Connection::Lock lock(connection_);  // held already, on the mainloop
  std::vector<std::uint32_t> gone;
  for (const auto& [sink, stream] : streams_) {
    if (!plan.sinks.count(sink) || !stream->recording()) gone.push_back(sink);
  }
  for (std::uint32_t sink : gone) dropStream(sink);

  for (std::uint32_t sink : plan.sinks) {
    if (streams_.count(sink)) continue;
    const auto monitor = monitors.find(sink);
    if (monitor == monitors.end() || monitor->second.empty()) continue;
    auto stream = std::make_unique<MonitorStream>(
        connection_, sampleSpec_,
        [this, sink](std::span<const std::byte> bytes) {
          timer_->push(
              sink, std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)));
        },
        [this, sink](int) {
          // Gone with its sink, or dropped by the server: out of the mix now, out of the
          // list at the next plan (not from inside its own callback).
          timer_->mix().removeSource(sink);
          ask();
        });
    if (stream->connect(lock, monitor->second) != PA_OK) continue;
    timer_->mix().addSource(sink);
    streams_.emplace(sink, std::move(stream));
  }

  // The lead stays while it is recorded: a change of lead costs the old one a prefill's gap.
  auto usable = [&](std::optional<std::uint32_t> sink) {
    return sink && plan.sinks.count(*sink) && streams_.count(*sink) && timer_->mix().hasSource(*sink);
  };
  std::optional<std::uint32_t> lead = timer_->mix().lead();
  if (!usable(lead)) lead = usable(plan.lead) ? plan.lead : std::nullopt;
  timer_->setLead(lead);

  applied_ = RecordingPlan{};
  for (const auto& [sink, stream] : streams_) applied_.sinks.insert(sink);
  applied_.lead = lead;
}

}  // namespace velmor::platform::pulse
