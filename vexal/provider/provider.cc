#include "vexal/provider/provider.h"

#include <functional>
#include <utility>

#include "vexal/http.h"

namespace vexal {

Listing::Listing(std::vector<Record> records) : records_(std::move(records)) {
  first_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    first_.try_emplace(Key{records_[i].Name, records_[i].Type}, static_cast<uint32_t>(i));
  }
}

size_t Listing::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(k.name) * 31 + std::hash<std::string_view>{}(k.type);
}

const Record* Listing::Find(std::string_view name, std::string_view type) const {
  const auto it = first_.find(Key{name, type});
  return it == first_.end() ? nullptr : &records_[it->second];
}

FailureKind TransportFailureKind(const Error& error) {
  return IsTimedOut(error) ? FailureKind::kTimedOut : FailureKind::kUnreachable;
}

ProviderStatus ProviderFailure(FailureKind kind, std::string text, std::optional<HoldStart> hold) {
  ProviderError error;
  error.text = std::move(text);
  error.kind = kind;
  error.hold = std::move(hold);
  return std::unexpected(std::move(error));
}

std::optional<uint64_t> DecimalNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

BringResult PassListings::Bring(const std::string& zone, const std::string& name,
                                const std::string& value, RecordType type) {
  std::string key = provider_.ListingKey(zone, name, type);
  auto found = listings_.find(key);
  if (found == listings_.end()) {
    found = listings_.emplace(key, provider_.List(zone, name, type)).first;
    if (!found->second) {
      ProviderError error = found->second.error();
      // The hold line belongs to the one call that began it.
      found->second.error().hold.reset();
      return std::unexpected(std::move(error));
    }
  } else if (!found->second) {
    return std::unexpected(found->second.error());
  }
  const Record* record = (*found->second)->Find(name, RecordTypeName(type));
  if (record == nullptr || record->Id.empty()) {
    return std::unexpected(ProviderFailure(FailureKind::kAnswered, "record not found").error());
  }
  key += '\0';
  key += record->Id;
  ProviderStatus status;
  Brought brought;
  if (const auto done = set_.find(key); done == set_.end()) {
    brought.previous = record->Value;
    status = provider_.Set(zone, *record, name, value, type);
  } else if (done->second == value) {
    brought.previous = value;
    return brought;
  } else {
    // The record holds what this pass set it to, not the listed value.
    Record now = *record;
    now.Value = done->second;
    brought.previous = now.Value;
    status = provider_.Set(zone, now, name, value, type);
  }
  if (!status) return std::unexpected(std::move(status.error()));
  set_.insert_or_assign(std::move(key), value);
  brought.changed = brought.previous != value;
  return brought;
}

}  // namespace vexal
