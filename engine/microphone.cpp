#include "engine/microphone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "common/errors.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"

namespace engine {

namespace {

constexpr const char* kClipName = "Microphone";
constexpr const char* kPumpObject = "Microphone";

// Hands the device the frame's sound.
class MicrophonePump : public Component {
 public:
  void Update() override { Microphone::Deliver(); }
};

enum class DeviceState { Idle, Recording, Full };

struct Recording {
  Engine* engine = nullptr;
  // The pump of the recording's scene: gone with that engine's scene, so a
  // later engine that happens to live at the same address is not mistaken
  // for the one the recording began under.
  std::weak_ptr<MicrophonePump> pump;
  DeviceState state = DeviceState::Idle;
  std::shared_ptr<AudioClip> clip;
  std::shared_ptr<const MicrophoneInput> input;
  bool loop = false;
  int frequency = 0;
  int64_t length = 0;       // samples of the clip
  int64_t start_nanos = 0;  // real time of Start
  int64_t heard = 0;        // samples delivered since Start
};

std::shared_ptr<const MicrophoneInput>& Input() {
  static std::shared_ptr<const MicrophoneInput> input = std::make_shared<MicrophoneInput>();
  return input;
}

Recording& Device() {
  static Recording recording;
  return recording;
}

// The device's recording if it belongs to the live engine; a recording left
// behind by an earlier engine is forgotten.
Recording* Live() {
  Recording& r = Device();
  if (r.state == DeviceState::Idle) return nullptr;
  const std::shared_ptr<MicrophonePump> pump = r.pump.lock();
  if (r.engine != Engine::TryCurrent() || !pump || pump->IsDestroyed()) {
    r = Recording{};
    return nullptr;
  }
  return &r;
}

// The scene's pump, added on the first recording under an engine.
std::shared_ptr<MicrophonePump> Pump() {
  std::shared_ptr<GameObject> object = GameObject::Find(kPumpObject);
  std::shared_ptr<MicrophonePump> pump = object ? object->GetComponent<MicrophonePump>() : nullptr;
  if (!pump) pump = GameObject::Create(kPumpObject)->AddComponent<MicrophonePump>();
  return pump;
}

void CheckDevice(std::string_view deviceName) {
  if (!deviceName.empty() && deviceName != Microphone::kDeviceName) {
    throw common::ArgumentException("no microphone named '" + std::string(deviceName) + "'");
  }
}

// Samples due after `elapsed` nanoseconds at `frequency`, without overflow
// for recordings of any length.
int64_t SamplesAfter(int64_t elapsed, int frequency) {
  if (elapsed <= 0) return 0;
  const int64_t whole = elapsed / FrameClock::kNanosPerSecond;
  const int64_t rest = elapsed % FrameClock::kNanosPerSecond;
  return whole * frequency + rest * frequency / FrameClock::kNanosPerSecond;
}

// Sample `k` of what the input sounds like at `rate`.
float InputSample(const MicrophoneInput& in, int64_t k, int rate) {
  switch (in.kind) {
    case MicrophoneInput::Kind::Silence:
      return 0;
    case MicrophoneInput::Kind::Tone: {
      const double cycles = std::fmod(in.frequency * static_cast<double>(k) / rate, 1.0);
      return static_cast<float>(in.amplitude * std::sin(2 * std::numbers::pi * cycles));
    }
    case MicrophoneInput::Kind::Samples:
      break;
  }
  const std::vector<float>& s = in.samples;
  const int64_t n = static_cast<int64_t>(s.size());
  const double step = static_cast<double>(in.sample_rate) / rate;
  const double at = static_cast<double>(k) * step;
  if (step > 1) {
    // Fewer samples than the source has: average the source over the span
    // this sample stands for, centred on it, so high frequencies do not fold
    // back into the voice band.
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(at - step / 2)));
    const int64_t last = std::min<int64_t>(n - 1, static_cast<int64_t>(std::floor(at + step / 2)));
    if (first > last) return 0;
    double sum = 0;
    for (int64_t i = first; i <= last; ++i) sum += s[static_cast<size_t>(i)];
    return static_cast<float>(sum / static_cast<double>(last - first + 1));
  }
  const int64_t i = static_cast<int64_t>(at);
  if (i >= n) return 0;
  const float a = s[static_cast<size_t>(i)];
  const float b = i + 1 < n ? s[static_cast<size_t>(i + 1)] : a;
  const float frac = static_cast<float>(at - static_cast<double>(i));
  return a + (b - a) * frac;
}

void Catch(Recording& r) {
  if (r.state != DeviceState::Recording) return;
  int64_t due = SamplesAfter(r.engine->clock().realtimeNanos() - r.start_nanos, r.frequency);
  if (!r.loop) due = std::min(due, r.length);
  // A looping clip keeps only its last `length` samples.
  int64_t from = std::max(r.heard, due - r.length);
  std::vector<float> chunk;
  while (from < due) {
    const int64_t offset = from % r.length;
    const int64_t count = std::min(due - from, r.length - offset);
    chunk.resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      chunk[static_cast<size_t>(i)] = InputSample(*r.input, from + i, r.frequency);
    }
    r.clip->SetData(chunk, offset);
    from += count;
  }
  r.heard = due;
  if (!r.loop && r.heard >= r.length) r.state = DeviceState::Full;
}

}  // namespace

MicrophoneInput MicrophoneInput::Tone(double frequency, double amplitude) {
  MicrophoneInput in;
  in.kind = Kind::Tone;
  in.frequency = frequency;
  in.amplitude = amplitude;
  return in;
}

MicrophoneInput MicrophoneInput::Recorded(std::vector<float> samples, int sample_rate) {
  if (sample_rate < 1 || sample_rate > AudioClip::kMaxFrequency) {
    throw common::ArgumentOutOfRangeException("sample_rate");
  }
  MicrophoneInput in;
  in.kind = Kind::Samples;
  in.samples = std::move(samples);
  in.sample_rate = sample_rate;
  return in;
}

void Microphone::SetInput(MicrophoneInput input) {
  Input() = std::make_shared<const MicrophoneInput>(std::move(input));
}

const MicrophoneInput& Microphone::input() { return *Input(); }

std::shared_ptr<AudioClip> Microphone::Start(std::string_view deviceName, bool loop, int lengthSec,
                                             int frequency) {
  CheckDevice(deviceName);
  if (lengthSec < 1 || lengthSec > kMaxLengthSec) {
    throw common::ArgumentOutOfRangeException("lengthSec");
  }
  if (frequency < 1 || frequency > AudioClip::kMaxFrequency) {
    throw common::ArgumentOutOfRangeException("frequency");
  }
  Engine& engine = Engine::Current();
  End(deviceName);
  const int64_t length = static_cast<int64_t>(lengthSec) * frequency;
  Recording& r = Device();
  r = Recording{};
  r.engine = &engine;
  r.state = DeviceState::Recording;
  r.clip = AudioClip::Create(kClipName, length, 1, frequency);
  r.input = Input();
  r.loop = loop;
  r.frequency = frequency;
  r.length = length;
  r.start_nanos = engine.clock().realtimeNanos();
  r.pump = Pump();
  return r.clip;
}

void Microphone::End(std::string_view deviceName) {
  CheckDevice(deviceName);
  if (Recording* r = Live()) {
    Catch(*r);
    *r = Recording{};
  }
}

bool Microphone::IsRecording(std::string_view deviceName) {
  CheckDevice(deviceName);
  Recording* r = Live();
  if (r == nullptr) return false;
  Catch(*r);
  return r->state == DeviceState::Recording;
}

int Microphone::GetPosition(std::string_view deviceName) {
  CheckDevice(deviceName);
  Recording* r = Live();
  if (r == nullptr) return 0;
  Catch(*r);
  if (r->state == DeviceState::Full) return static_cast<int>(r->length);
  return static_cast<int>(r->loop ? r->heard % r->length : r->heard);
}

void Microphone::Deliver() {
  if (Recording* r = Live()) Catch(*r);
}

}  // namespace engine
