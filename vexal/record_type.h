// The DNS record types the program keeps up to date.
#ifndef VEXAL_RECORD_TYPE_H_
#define VEXAL_RECORD_TYPE_H_

#include <cstdint>

namespace vexal {

// kA: an IPv4 address record ("A"); kAAAA: an IPv6 address record ("AAAA").
enum class RecordType : uint8_t { kA, kAAAA };

// The type's name as DNSPod lists and takes it: "A" or "AAAA".
constexpr const char* RecordTypeName(RecordType type) {
  return type == RecordType::kAAAA ? "AAAA" : "A";
}

}  // namespace vexal

#endif  // VEXAL_RECORD_TYPE_H_
