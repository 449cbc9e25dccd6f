#pragma once
// What a stream that records the default output's monitor makes of the server's news. While
// it connects, news that it would record the wrong thing (another default, its sink gone,
// its stream dropped) only asks it to connect again: it is nobody's yet, and records the
// default as it is once it has started. Once it records, such news stops it, once.
//
// Pure: the stream feeds it the news and acts on the answers.
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::platform::pulse {

class SinkFollower {
 public:
  enum class Stop { defaultChanged, outputRemoved, streamFailed };

  // A connection to `sinkName`'s monitor begins.
  void connecting(std::string sinkName, std::uint32_t sinkIndex);
  // The stream records; `defaultNow` is the default as read once it did. True when it must
  // connect again (news came while it connected, or the default moved meanwhile).
  bool connected(const std::optional<std::string>& defaultNow);
  // The stream's owner stopped it, or it stopped itself: nothing more is said.
  void end() { state_ = State::ended; }

  std::optional<Stop> defaultIs(const std::optional<std::string>& name);
  std::optional<Stop> sinkRemoved(std::uint32_t index);
  // The source it records went (the caller compares the index), or the stream failed.
  std::optional<Stop> sourceRemoved();
  std::optional<Stop> streamFailed();

  bool recording() const { return state_ == State::recording; }
  const std::string& sinkName() const { return sinkName_; }
  std::uint32_t sinkIndex() const { return sinkIndex_; }

 private:
  std::optional<Stop> news(Stop stop);

  enum class State { idle, connecting, recording, ended };
  State state_ = State::idle;
  std::string sinkName_;
  std::uint32_t sinkIndex_ = 0xffffffffu;
  bool moved_ = false;
};

}  // namespace velmor::platform::pulse
