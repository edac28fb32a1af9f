// The schedule as the program runs it: the libcurl transport, the DNSPod
// API, the echo service, standard error and the monotonic clock.
#include <memory>

#include "vexal/build_config.h"
#include "vexal/clock.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/dnspod.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"

namespace vexal {

void RunSchedule(const Config& config) {
  // All of these live in this frame, which is never left: cycle tasks on
  // detached threads use them until the process is killed.
  CurlOptions options;
  options.user_agent = DefaultUserAgent();
  const std::unique_ptr<HttpClient> http = NewCurlHttpClient(options);
  DNSPod client(config.LoginToken, *http, build::kApiUrl);
  Updater updater(client, config, *http, build::kEchoUrl, ProcessLogger());
  Schedule schedule(SteadyClock(), StartDetachedTask,
                    [&updater] { updater.UpdateDnspodRecords(); });
  schedule.Run();
}

}  // namespace vexal
