// The signals that steer the running program (SIGUSR1, SIGUSR2, SIGHUP,
// SIGTERM, SIGINT), taken as data by the schedule's loop, never by a
// handler: they are blocked in every thread from the start, and the loop
// reads them while it waits for its next tick.
#ifndef VEXAL_SIGNALS_H_
#define VEXAL_SIGNALS_H_

#include <signal.h>

#include <array>
#include <memory>
#include <optional>

#include "vexal/clock.h"
#include "vexal/error.h"

namespace vexal {

// The signals the schedule takes: check now, force, re-read, stop (two).
inline constexpr std::array<int, 5> kServiceSignals = {SIGUSR2, SIGUSR1, SIGHUP, SIGTERM,
                                                       SIGINT};

// Where the schedule's loop waits: until a deadline of its clock, or until
// one of kServiceSignals comes.
class SignalSource {
 public:
  virtual ~SignalSource() = default;

  // Takes one signal that has come (at once if one is pending) and returns
  // its number; or, when none comes, returns nullopt once the clock has
  // reached `deadline` (at once if it has). Signals of one kind that come
  // while none of them is taken are taken once. Used by one thread.
  virtual std::optional<int> WaitUntil(Clock::time_point deadline) = 0;
};

// Blocks kServiceSignals in the calling thread, and so in every thread it
// starts later, and gives them their default disposition (one that was
// ignored when the process started is then taken too): call it first in
// main, before any other thread exists. Fails with the system's error;
// nothing is changed then.
Status BlockServiceSignals();

// Lets kServiceSignals through again in the calling thread, with their
// default effect (a signal of them then ends the process).
void UnblockServiceSignals();

// kServiceSignals read from a signalfd(2) (non-blocking, close-on-exec),
// the deadlines on `clock` (the system's monotonic clock, SteadyClock()).
// The signals must be blocked in every thread (BlockServiceSignals), or
// they would take their default effect instead. Fails with the system's
// error when the descriptor cannot be made. `clock` must outlive the
// source.
Result<std::unique_ptr<SignalSource>> NewSignalfdSource(Clock& clock);

}  // namespace vexal

#endif  // VEXAL_SIGNALS_H_
