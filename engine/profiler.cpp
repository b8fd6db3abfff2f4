/*
 * Times nested scopes against one clock, folds the results by stack, and turns the two folded maps
 * into JSON. Enter pushes onto a stack of open phases; Exit pops it and books the phase's own time
 * under the key that OpenStack builds. What is recorded sits in one static Recording, which Start
 * replaces with a fresh one and Stop empties. Enter needs a Start before it, because Start
 * installs the clock reader.
 */
#include "engine/profiler.h"

#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace engine {

namespace {

struct Open {
  const char* name;
  Profiler::Clock::time_point since;
  // Full durations of the phases that closed directly inside this one.
  Profiler::Clock::duration inner{};
};

struct Recording {
  Profiler::ClockReader now;
  std::vector<Open> open;
  std::string step;
  Profile profile;
};

Recording& State() {
  static Recording recording;
  return recording;
}

double Millis(Profiler::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// `stack` split at ';' into indices of `frames`, new names added.
common::Json Indices(const std::string& stack, common::Json& frames,
                     std::unordered_map<std::string, int>& index) {
  common::Json out = common::Json::Array();
  size_t at = 0;
  // With `<=`, an empty stack or a trailing ';' still yields a frame with an empty name.
  while (at <= stack.size()) {
    size_t end = stack.find(';', at);
    if (end == std::string::npos) end = stack.size();
    std::string name = stack.substr(at, end - at);
    // The size is read before the insert, so a new name gets the position its frame is about to
    // take in `frames`: "a;b;a" on an empty table gives 0, 1, 0.
    auto [it, added] = index.emplace(name, static_cast<int>(index.size()));
    if (added) frames.Push(common::Json::OrderedObject().Set("name", std::move(name)));
    out.Push(it->second);
    at = end + 1;
  }
  return out;
}

common::Json SampledProfile(const char* name, const std::map<std::string, double>& stacks,
                            common::Json& frames, std::unordered_map<std::string, int>& index) {
  common::Json samples = common::Json::Array();
  common::Json weights = common::Json::Array();
  double total = 0;
  for (const auto& [stack, ms] : stacks) {
    samples.Push(Indices(stack, frames, index));
    weights.Push(ms);
    total += ms;
  }
  return common::Json::OrderedObject()
      .Set("type", "sampled")
      .Set("name", name)
      .Set("unit", "milliseconds")
      .Set("startValue", 0)
      .Set("endValue", total)
      .Set("samples", std::move(samples))
      .Set("weights", std::move(weights));
}

}  // namespace

std::string Profile::ToSpeedscope(const std::string& name) const {
  common::Json frames = common::Json::Array();
  // Both calls below share the table, so a name found in both profiles has one frame entry.
  std::unordered_map<std::string, int> index;
  common::Json profiles = common::Json::Array();
  profiles.Push(SampledProfile("phases", phases, frames, index));
  profiles.Push(SampledProfile("Lua samples", samples, frames, index));
  return common::Json::OrderedObject()
      .Set("$schema", "https://www.speedscope.app/file-format-schema.json")
      .Set("name", name)
      .Set("exporter", "roomshell")
      .Set("activeProfileIndex", 0)
      .Set("shared", common::Json::OrderedObject().Set("frames", std::move(frames)))
      .Set("profiles", std::move(profiles))
      .Write();
}

void Profiler::Start(ClockReader now) {
  Recording& r = State();
  r = Recording{};
  r.now = now ? std::move(now) : ClockReader([] { return Clock::now(); });
  active_ = true;
}

Profile Profiler::Stop() {
  while (active_ && !State().open.empty()) Exit();
  // Cleared only after the open phases are closed: Exit takes its key from OpenStack, which
  // returns an empty string once the flag is off.
  active_ = false;
  Recording& r = State();
  Profile profile = std::move(r.profile);
  r = Recording{};
  return profile;
}

Profiler::Clock::time_point Profiler::Now() { return active_ ? State().now() : Clock::now(); }

std::string Profiler::OpenStack() {
  if (!active_) return {};
  const Recording& r = State();
  std::string stack = r.step;
  for (const Open& o : r.open) {
    if (!stack.empty()) stack += ';';
    stack += o.name;
  }
  return stack;
}

void Profiler::AddSample(const std::string& stack, double ms) {
  if (active_) State().profile.samples[stack] += ms;
}

void Profiler::Enter(const char* name) {
  Recording& r = State();
  r.open.push_back(Open{name, r.now()});
}

void Profiler::Exit() {
  Recording& r = State();
  // A scope that outlives Stop finds its phase already closed.
  if (r.open.empty()) return;
  const Clock::duration took = r.now() - r.open.back().since;
  const std::string stack = OpenStack();
  // A 10 ms phase with a 4 ms phase inside books 6 ms here, then adds the full 10 ms to its
  // parent's `inner`.
  r.profile.phases[stack] += Millis(took - r.open.back().inner);
  r.open.pop_back();
  if (!r.open.empty()) r.open.back().inner += took;
}

ProfileStep::ProfileStep(std::string name) : open_(Profiler::active()) {
  if (!open_) return;
  // An inner step hides the outer one instead of nesting: stacks begin with the inner name until
  // its destructor puts the outer back.
  previous_ = std::exchange(State().step, std::move(name));
}

ProfileStep::~ProfileStep() {
  if (open_ && Profiler::active()) State().step = std::move(previous_);
}

}  // namespace engine
