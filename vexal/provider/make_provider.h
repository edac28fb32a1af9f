// The one place that knows every provider client: which one a
// configuration's credentials ask for, made with its endpoint.
#ifndef VEXAL_PROVIDER_MAKE_PROVIDER_H_
#define VEXAL_PROVIDER_MAKE_PROVIDER_H_

#include <memory>

#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/provider/gate.h"
#include "vexal/provider/provider.h"

namespace vexal {

// The client that the account `config` speaks to: API 3.0 with a SecretId
// and SecretKey (on the international endpoint with "endpoint = intl"),
// else the legacy form API with the token. The client takes its own copy of
// the secrets, which it overwrites when it goes. `http`, `logger` and
// `clock` must outlive it; it counts its refusals in `refusals`, the
// process's ledger (null: its own). Never null.
std::shared_ptr<Provider> MakeProvider(const ProviderConfig& config, HttpClient& http,
                                       Logger& logger, Clock& clock,
                                       std::shared_ptr<RefusalLedger> refusals = nullptr);

}  // namespace vexal

#endif  // VEXAL_PROVIDER_MAKE_PROVIDER_H_
