#include "vexal/provider/provider.h"

#include <functional>
#include <utility>

#include "vexal/http.h"

namespace vexal {

Listing::Listing(std::vector<Record> records) : records_(std::move(records)) {
  first_.reserve(records_.size());
  next_.assign(records_.size(), kNone);
  // From the last record back, so that each key ends at its first record,
  // with the ones after it chained behind.
  for (size_t i = records_.size(); i-- > 0;) {
    const auto [it, inserted] =
        first_.try_emplace(Key{records_[i].Name, records_[i].Type}, static_cast<uint32_t>(i));
    if (!inserted) {
      next_[i] = it->second;
      it->second = static_cast<uint32_t>(i);
    }
  }
}

size_t Listing::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(k.name) * 31 + std::hash<std::string_view>{}(k.type);
}

const Record* Listing::Find(std::string_view name, std::string_view type) const {
  const auto it = first_.find(Key{name, type});
  return it == first_.end() ? nullptr : &records_[it->second];
}

const Record* Listing::Select(std::string_view name, std::string_view type, std::string_view line,
                              std::string_view id) const {
  if (line.empty() && id.empty()) return Find(name, type);
  const auto it = first_.find(Key{name, type});
  if (it == first_.end()) return nullptr;
  for (uint32_t i = it->second; i != kNone; i = next_[i]) {
    const Record& r = records_[i];
    if ((id.empty() || r.Id == id) && (line.empty() || r.Line == line)) return &r;
  }
  return nullptr;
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
  return Bring(zone, name, value, type, RecordChoice{});
}

namespace {

// A record known by its id alone: the host's name, type and line, enabled,
// its value unknown (so that setting it always sends the value).
Record RecordById(const std::string& id, const std::string& name, std::string_view type,
                  std::string_view line) {
  Record r;
  r.Id = id;
  r.Name = name;
  r.Type = std::string(type);
  r.Line = std::string(line);
  r.Enabled.push_back('1');  // enabled
  return r;
}

}  // namespace

BringResult PassListings::Bring(const std::string& zone, const std::string& name,
                                const std::string& value, RecordType type,
                                const RecordChoice& choice) {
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
  const Listing& listing = **found->second;
  const std::string_view type_name = RecordTypeName(type);
  const std::string_view line = choice.line.empty() ? kDefaultLine : std::string_view(choice.line);
  // Only a host that names no record of its own keeps a made one.
  const bool may_create = choice.record_id.empty();
  const Record* record = nullptr;
  Record by_id;  // the record of a kept or a just made id, when not listed
  std::string created_id;
  bool kept_listed = false;
  if (may_create && !choice.kept_id.empty()) {
    record = listing.Select(name, type_name, "", choice.kept_id);
    kept_listed = record != nullptr;
    if (record == nullptr) {
      by_id = RecordById(choice.kept_id, name, type_name, line);
      record = &by_id;
    }
  } else {
    record = listing.Select(name, type_name, choice.line, choice.record_id);
  }
  if (record == nullptr && may_create && choice.create) {
    std::string made_key = key;
    made_key.append(1, '\0').append(name).append(1, '\0').append(type_name);
    made_key.append(1, '\0').append(line);
    if (const auto made = created_.find(made_key); made != created_.end()) {
      // Made, or refused, for an earlier host of the pass.
      if (!made->second) return std::unexpected(made->second.error());
      created_id = *made->second;
      by_id = RecordById(created_id, name, type_name, line);
      record = &by_id;
    } else {
      CreateResult id = provider_.Create(zone, name, type, std::string(line), value);
      auto& kept = created_.emplace(std::move(made_key), id).first->second;
      if (!id) {
        // The hold line belongs to the one call that began it.
        kept.error().hold.reset();
        return std::unexpected(std::move(id.error()));
      }
      key += '\0';
      key += *id;
      set_.insert_or_assign(std::move(key), value);
      return Brought{"", true, std::move(*id)};
    }
  }
  if (record == nullptr || record->Id.empty()) {
    return std::unexpected(ProviderFailure(FailureKind::kAnswered, "record not found").error());
  }
  key += '\0';
  key += record->Id;
  ProviderStatus status;
  Brought brought;
  brought.created_id = std::move(created_id);
  brought.kept_listed = kept_listed;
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
