// The echo canceller module on WebRTC's audio processing library (version 0.3, the one the
// desktop sound servers' echo-cancelling devices use): its echo canceller alone, told to
// find the delay between the reference and its echo by itself and to keep a long filter,
// since neither the output's latency nor the microphone's is known.
#include <cstdio>
#include <memory>
#include <new>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "echo/echo_module.h"

namespace {

struct Canceller {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream;
};

void say(char* error, size_t size, const char* text, int code) {
  if (error && size > 0) std::snprintf(error, size, "%s (%d)", text, code);
}

void* create(int rate, char* error, size_t errorSize) {
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  auto canceller = std::unique_ptr<Canceller>(new (std::nothrow) Canceller);
  if (!canceller) return nullptr;
  canceller->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!canceller->apm) {
    say(error, errorSize, "the audio processing library could not be set up", 0);
    return nullptr;
  }
  canceller->stream = webrtc::StreamConfig(rate, 1);
  const webrtc::ProcessingConfig processing{
      {canceller->stream, canceller->stream, canceller->stream, canceller->stream}};
  if (const int code = canceller->apm->Initialize(processing); code != webrtc::AudioProcessing::kNoError) {
    say(error, errorSize, "the echo canceller does not take this rate", code);
    return nullptr;
  }
  webrtc::EchoCancellation* aec = canceller->apm->echo_cancellation();
  if (const int code = aec->enable_drift_compensation(false); code != webrtc::AudioProcessing::kNoError) {
    say(error, errorSize, "the echo canceller could not be configured", code);
    return nullptr;
  }
  if (const int code = aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
      code != webrtc::AudioProcessing::kNoError) {
    say(error, errorSize, "the echo canceller could not be configured", code);
    return nullptr;
  }
  if (const int code = aec->Enable(true); code != webrtc::AudioProcessing::kNoError) {
    say(error, errorSize, "the echo canceller could not be enabled", code);
    return nullptr;
  }
  return canceller.release();
}

int process(void* state, const float* far, float* near, size_t samples) {
  auto* canceller = static_cast<Canceller*>(state);
  if (samples != canceller->stream.num_frames()) return webrtc::AudioProcessing::kBadDataLengthError;
  const float* farChannels[] = {far};
  // The reference is analysed, never changed: the library writes it back to where it read it.
  float farCopy[480];
  float* farOut[] = {farCopy};
  if (const int code = canceller->apm->ProcessReverseStream(farChannels, canceller->stream, canceller->stream, farOut);
      code != webrtc::AudioProcessing::kNoError) {
    return code;
  }
  // Required with echo cancellation on; the delay-agnostic estimate replaces it.
  canceller->apm->set_stream_delay_ms(0);
  float* nearChannels[] = {near};
  return canceller->apm->ProcessStream(nearChannels, canceller->stream, canceller->stream, nearChannels);
}

void destroy(void* state) { delete static_cast<Canceller*>(state); }

const velmor_echo_functions kModule{VELMOR_ECHO_MODULE_VERSION, create, process, destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const velmor_echo_functions* velmor_echo_module() { return &kModule; }
