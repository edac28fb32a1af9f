/*
 * Turns a configuration's credentials into a provider client, returned as the Provider interface
 * with its endpoint already set.
 */
#include "vexal/provider/make_provider.h"

#include <utility>

#include "vexal/build_config.h"
#include "vexal/provider/api3.h"
#include "vexal/provider/legacy.h"

namespace vexal {

std::shared_ptr<Provider> MakeProvider(const ProviderConfig& config, HttpClient& http,
                                       Logger& logger, Clock& clock, std::shared_ptr<RefusalLedger> refusals) {
  if (config.UsesApi3()) {
    return std::make_shared<Api3Client>(config.SecretId, config.SecretKey, http,
                                        config.Intl ? build::kApi3IntlUrl : build::kApi3Url,
                                        logger, clock, SystemSeconds, std::move(refusals));
  }
  // Intl is not read on this path, so a token goes to kApiUrl even with it set.
  return std::make_shared<DNSPod>(config.LoginToken, http, build::kApiUrl, clock,
                                  std::move(refusals));
}

}  // namespace vexal
