#include "vexal/schedule.h"

#include <unistd.h>

namespace vexal {

// Placeholder until the update cycle exists: the process idles until killed.
void RunSchedule(const Config&) {
  for (;;) pause();
}

}  // namespace vexal
