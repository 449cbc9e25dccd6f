#include "platform/pulse/sink_follower.h"

namespace velmor::platform::pulse {

void SinkFollower::connecting(std::string sinkName, std::uint32_t sinkIndex) {
  state_ = State::connecting;
  sinkName_ = std::move(sinkName);
  sinkIndex_ = sinkIndex;
  moved_ = false;
}

bool SinkFollower::connected(const std::optional<std::string>& defaultNow) {
  if (state_ != State::connecting) return false;
  if (moved_ || defaultNow != sinkName_) return true;
  state_ = State::recording;
  return false;
}

std::optional<SinkFollower::Stop> SinkFollower::news(Stop stop) {
  if (state_ == State::connecting) moved_ = true;
  if (state_ != State::recording) return std::nullopt;
  state_ = State::ended;
  return stop;
}

std::optional<SinkFollower::Stop> SinkFollower::defaultIs(const std::optional<std::string>& name) {
  if (name == sinkName_) return std::nullopt;
  return news(Stop::defaultChanged);
}

std::optional<SinkFollower::Stop> SinkFollower::sinkRemoved(std::uint32_t index) {
  if (index != sinkIndex_) return std::nullopt;
  return news(Stop::outputRemoved);
}

std::optional<SinkFollower::Stop> SinkFollower::sourceRemoved() { return news(Stop::outputRemoved); }

std::optional<SinkFollower::Stop> SinkFollower::streamFailed() { return news(Stop::streamFailed); }

}  // namespace velmor::platform::pulse
