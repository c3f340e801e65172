// Whether the loop lets calls gather a moment before it reads.
//
// Each wake-up from poll costs the loop several microseconds of kernel time,
// far more than answering the calls it brings. A caller that sends calls
// without waiting for their replies keeps the bus busy while the loop
// sleeps, so waiting a little longer before reading brings many calls per
// wake-up instead of one or two. But a caller with only a few calls in
// flight would have all of them with us during the wait, and the wait would
// slow it down. Nothing on our side tells the two apart (the bus hides the
// caller's window), so the policy measures: a window of gathered reads, then
// a window of ordinary ones, and it gathers for a while only when gathering
// took as many calls per second as not gathering did. The gathered window
// ends with one ordinary read, which takes what its last wait left in the
// socket. A wait that costs calls is tried shorter at once, against the
// same ordinary window; one that pays is tried longer after its hold. Then
// it measures again, in case the traffic changed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bus::loop {

class Gathering {
 public:
  using Clock = std::chrono::steady_clock;

  /// How long a measuring window lasts, and how long its verdict holds.
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(10);
  static constexpr Clock::duration kHold = std::chrono::milliseconds(200);
  /// A gathered window must take this many calls for gathering to go on:
  /// below it the loop is not busy enough for wake-ups to matter.
  static constexpr std::uint64_t kBusyCalls = 200;
  /// Gathered reads must take this share of the ordinary window's calls
  /// per second (the rest is allowance for a shared machine's noise).
  static constexpr double kKeptShare = 0.98;
  /// The waits tried, shortest first; the kernel's timer slack lengthens
  /// each by up to 50 us. A longer one brings more calls per wake-up, and
  /// costs calls sooner: a bus near its ceiling idles while we hold its
  /// replies back.
  static constexpr std::array<Clock::duration, 5> kWaits = {
      std::chrono::microseconds(25), std::chrono::microseconds(50), std::chrono::microseconds(100),
      std::chrono::microseconds(200), std::chrono::microseconds(400)};
  /// The wait first tried (100 us); each hold that paid tries one longer.
  static constexpr std::size_t kFirstLevel = 2;

  /// Whether the next read, which follows a read that brought several
  /// calls, should let more gather first.
  bool Now(Clock::time_point now);
  /// How long the read waits when it gathers.
  Clock::duration wait() const { return kWaits[level_]; }
  /// What a read took: calls, and whether two of them were one sender's
  /// (it sent the second before the first was answered).
  void Took(Clock::time_point now, std::uint64_t calls, bool pipelined);

 private:
  enum class Phase : std::uint8_t {
    kIdle,        // no caller has been seen sending without waiting
    kMeasureOn,   // a gathered window, counting
    kMeasureOff,  // an ordinary window, counting
    kOn,          // gathering, until phase_end_
    kOff,         // not gathering, until phase_end_
  };
  void Enter(Phase phase, Clock::time_point now);
  // Ends a phase whose time is up; the windows judge what they counted.
  void Advance(Clock::time_point now);
  // Judges a gathered window, once the read after it has drained it.
  void EndGatheredWindow(Clock::time_point now);
  // Gathers on if it kept the calls per second, or tries a shorter wait.
  void Judge(Clock::time_point now);

  Phase phase_ = Phase::kIdle;
  Clock::time_point phase_start_{};
  Clock::time_point phase_end_{};
  Clock::time_point last_pipelined_{};
  std::uint64_t counted_ = 0;
  double gathered_rate_ = 0;  // calls per second of the last gathered window
  double ordinary_rate_ = 0;  // and of the last ordinary one
  // The gathered window being measured retries a shorter wait: it is
  // judged against the ordinary window just before it.
  bool retrying_ = false;
  // The gathered window's time is up: the next read ends it.
  bool draining_ = false;
  std::size_t level_ = kFirstLevel;  // into kWaits
};

}  // namespace bus::loop
