#include "vexal/curl_http.h"

#include "vexal/build_config.h"

namespace vexal {

std::string DefaultUserAgent() {
  return std::string("vexal/") + build::kVersion + " (" + build::kEmail + ")";
}

}  // namespace vexal
