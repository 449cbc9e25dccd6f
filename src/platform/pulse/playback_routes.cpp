#include "platform/pulse/playback_routes.h"

#include <algorithm>
#include <functional>
#include <map>

namespace velmor::platform::pulse {

std::optional<std::uint32_t> carriedFrom(const PlaybackRoutes& routes, const PlaybackStream& stream) {
  // Made by a server module that also owns another sink, or records another sink's monitor:
  // a loopback, a combined or remapped sink passing its sound on.
  if (stream.client == kNoIndex && stream.ownerModule != kNoIndex) {
    for (const auto& sink : routes.sinks) {
      if (sink.ownerModule == stream.ownerModule && sink.index != stream.sink) return sink.index;
    }
    for (const auto& recording : routes.recordings) {
      if (recording.ownerModule == stream.ownerModule && recording.client == kNoIndex &&
          recording.sink != stream.sink) {
        return recording.sink;
      }
    }
  }
  // Played by an application that made another sink itself: it passes on what reaches it.
  if (!stream.clientId.empty()) {
    for (const auto& sink : routes.sinks) {
      if (sink.ownerModule == kNoIndex && sink.clientId == stream.clientId && sink.index != stream.sink) {
        return sink.index;
      }
    }
  }
  return std::nullopt;
}

RecordingPlan planRecording(const PlaybackRoutes& routes) {
  std::set<std::uint32_t> known;
  for (const auto& sink : routes.sinks) known.insert(sink.index);

  // Where application sound enters, and which sink's sound flows into which.
  std::set<std::uint32_t> applicationSinks;
  std::map<std::uint32_t, std::set<std::uint32_t>> into;  // sink -> the sinks its sound is carried into
  std::map<std::uint32_t, std::set<std::uint32_t>> from;  // sink -> the sinks carried into it
  for (const auto& stream : routes.streams) {
    if (!known.count(stream.sink)) continue;
    const auto source = carriedFrom(routes, stream);
    if (!source) {
      applicationSinks.insert(stream.sink);
    } else if (known.count(*source)) {
      into[*source].insert(stream.sink);
      from[stream.sink].insert(*source);
    }
  }

  // The sinks with application sound that a sink's monitor holds: its own, and what flows in.
  std::map<std::uint32_t, std::set<std::uint32_t>> holds;
  std::function<const std::set<std::uint32_t>&(std::uint32_t, std::set<std::uint32_t>&)> holdsOf =
      [&](std::uint32_t sink, std::set<std::uint32_t>& visiting) -> const std::set<std::uint32_t>& {
    if (auto it = holds.find(sink); it != holds.end()) return it->second;
    std::set<std::uint32_t> result;
    if (applicationSinks.count(sink)) result.insert(sink);
    visiting.insert(sink);
    for (std::uint32_t upstream : from[sink]) {
      if (visiting.count(upstream)) continue;  // a loop of carriers: each sink once
      const auto& more = holdsOf(upstream, visiting);
      result.insert(more.begin(), more.end());
    }
    visiting.erase(sink);
    return holds[sink] = std::move(result);
  };
  auto holdsSet = [&](std::uint32_t sink) {
    std::set<std::uint32_t> visiting;
    return holdsOf(sink, visiting);
  };

  RecordingPlan plan;
  // Where the default output's sound ends up: the default sink, followed on while its sound is
  // carried on to one sink.
  std::optional<std::uint32_t> defaultEnd;
  if (routes.defaultSink) {
    for (const auto& sink : routes.sinks) {
      if (sink.name != *routes.defaultSink) continue;
      std::uint32_t at = sink.index;
      std::set<std::uint32_t> seen{at};
      while (into[at].size() == 1 && !seen.count(*into[at].begin())) {
        at = *into[at].begin();
        seen.insert(at);
      }
      defaultEnd = at;
    }
  }
  // It is always recorded, so that what starts playing there is heard from its first moment.
  // It leads when it holds application sound; when nothing plays anywhere, nothing leads and
  // the clock alone keeps the pace (a recording that leads adds its latency to the microphone's).
  if (defaultEnd) plan.sinks.insert(*defaultEnd);
  if (applicationSinks.empty()) return plan;
  std::optional<std::uint32_t> lead;
  if (defaultEnd && !holdsSet(*defaultEnd).empty()) lead = defaultEnd;

  // The lead first, then the sinks nothing flows on from, then the rest; each taken when it
  // holds application sound that no sink taken before holds.
  std::vector<std::uint32_t> order;
  if (lead) order.push_back(*lead);
  for (const auto& sink : routes.sinks) {
    if (into[sink.index].empty() && sink.index != lead) order.push_back(sink.index);
  }
  for (const auto& sink : routes.sinks) {
    if (!into[sink.index].empty() && sink.index != lead) order.push_back(sink.index);
  }
  std::set<std::uint32_t> covered;
  if (defaultEnd) {
    const auto held = holdsSet(*defaultEnd);
    covered.insert(held.begin(), held.end());
  }
  for (std::uint32_t sink : order) {
    const auto held = holdsSet(sink);
    const bool overlaps = std::any_of(held.begin(), held.end(), [&](std::uint32_t s) { return covered.count(s); });
    if (held.empty() || overlaps) continue;
    plan.sinks.insert(sink);
    covered.insert(held.begin(), held.end());
  }
  // Sound that could not be had alone is recorded where it enters, even if that hears some
  // other sound twice: a missing voice is worse than a doubled one.
  for (std::uint32_t sink : applicationSinks) {
    if (covered.count(sink)) continue;
    plan.sinks.insert(sink);
    const auto held = holdsSet(sink);
    covered.insert(held.begin(), held.end());
  }
  if (!lead) {
    for (std::uint32_t sink : plan.sinks) {
      if (!lead && !holdsSet(sink).empty()) lead = sink;
    }
  }
  plan.lead = lead;
  return plan;
}

}  // namespace velmor::platform::pulse
