// The schedule: an update cycle at once, then one on every tick of a
// 30-second periodic timer, each cycle a task of its own.
#ifndef VEXAL_SCHEDULE_H_
#define VEXAL_SCHEDULE_H_

#include "vexal/config.h"

namespace vexal {

// Builds the DNSPod client from config.LoginToken and runs update cycles for
// as long as the process lives. `config` must live as long as the process.
[[noreturn]] void RunSchedule(const Config& config);

}  // namespace vexal

#endif  // VEXAL_SCHEDULE_H_
