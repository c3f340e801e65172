#include "bus/loop/gather.h"

namespace bus::loop {
namespace {

double PerSecond(std::uint64_t calls, Gathering::Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(calls) / seconds : 0;
}

}  // namespace

bool Gathering::Now(Clock::time_point now) {
  Advance(now);
  return (phase_ == Phase::kMeasureOn && !draining_) || phase_ == Phase::kOn;
}

void Gathering::Took(Clock::time_point now, std::uint64_t calls, bool pipelined) {
  if (pipelined) last_pipelined_ = now;
  if (phase_ == Phase::kIdle) {
    // The read that showed such a caller opens the first window: a gathered
    // one, since a caller that sends ahead most often has calls to spare.
    if (!pipelined) return;
    Enter(Phase::kMeasureOn, now);
  }
  counted_ += calls;
  if (draining_) {
    // The read after the gathered window's end took what its last wait
    // left in the socket: those calls were the window's.
    draining_ = false;
    EndGatheredWindow(now);
    return;
  }
  Advance(now);
}

void Gathering::Enter(Phase phase, Clock::time_point now) {
  phase_ = phase;
  draining_ = false;
  phase_start_ = now;
  counted_ = 0;
  const bool held = phase == Phase::kOn || phase == Phase::kOff;
  phase_end_ = now + (held ? kHold : kWindow);
}

void Gathering::Advance(Clock::time_point now) {
  if (phase_ == Phase::kIdle) return;
  if (now - last_pipelined_ > kWindow) {
    // Nobody sends without waiting any more: each call is answered as it
    // comes.
    phase_ = Phase::kIdle;
    draining_ = false;
    return;
  }
  if (now < phase_end_) return;
  switch (phase_) {
    case Phase::kMeasureOn:
      // Its last wait's calls are still in the socket: counted in the
      // ordinary window, they would make gathering look the slower.
      draining_ = true;
      break;
    case Phase::kMeasureOff:
      ordinary_rate_ = PerSecond(counted_, now - phase_start_);
      Judge(now);
      break;
    case Phase::kOn:
      // It paid: a longer wait may pay more.
      if (level_ + 1 < kWaits.size()) ++level_;
      Enter(Phase::kMeasureOn, now);
      break;
    case Phase::kOff:
      Enter(Phase::kMeasureOn, now);
      break;
    case Phase::kIdle:
      break;
  }
}

void Gathering::EndGatheredWindow(Clock::time_point now) {
  gathered_rate_ = PerSecond(counted_, now - phase_start_);
  if (counted_ < kBusyCalls) {
    // Too few calls for wake-ups to matter: no need to compare.
    Enter(Phase::kOff, now);
  } else if (retrying_) {
    Judge(now);
  } else {
    Enter(Phase::kMeasureOff, now);
  }
}

void Gathering::Judge(Clock::time_point now) {
  retrying_ = false;
  if (gathered_rate_ >= kKeptShare * ordinary_rate_) {
    Enter(Phase::kOn, now);
  } else if (level_ > 0) {
    --level_;
    retrying_ = true;
    Enter(Phase::kMeasureOn, now);
  } else {
    Enter(Phase::kOff, now);
  }
}

}  // namespace bus::loop
