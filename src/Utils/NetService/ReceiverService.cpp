/*
 * Splits a receiver's announced name into its lines and keeps a bounded table of receivers, one
 * entry for each key. keys_ and entries_ run in parallel: an index found in one is used in the
 * other, so both must grow and shrink together.
 */
#include "Utils/NetService/ReceiverService.h"

#include <algorithm>

namespace pivra {

ReceiverServiceName ReceiverServiceName::split(std::string_view name) {
  ReceiverServiceName n;
  size_t start = 0;
  for (;;) {
    const size_t lf = name.find('\n', start);
    if (lf == std::string_view::npos) {
      n.lines.emplace_back(name.substr(start));
      break;
    }
    n.lines.emplace_back(name.substr(start, lf - start));
    start = lf + 1;
  }
  n.shownName = n.lines[0];
  if (n.lines.size() >= 2) n.key = n.lines[1];
  // Only a name of exactly three lines carries a code: "Room\nk1\n012034" gives 012034, while a
  // fourth line leaves the code unset.
  if (n.lines.size() == 3) n.code = n.lines[2];
  return n;
}

std::optional<size_t> ReceiverServiceTable::indexOf(std::string_view key) const {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return std::nullopt;
  return static_cast<size_t>(it - keys_.begin());
}

ReceiverServiceTable::Found ReceiverServiceTable::found(const mdns::ServicePtr& service) {
  const ReceiverServiceName name = ReceiverServiceName::split(service->name());
  if (const auto i = indexOf(name.key)) {
    ReceiverServiceEntry& entry = entries_[*i];
    auto& codes = entry.code;
    Found result = Found::Updated;
    // An empty code is kept too (once); serviceWithCode() never matches it.
    if (std::find(codes.begin(), codes.end(), name.code) == codes.end()) {
      if (codes.size() < kMaxCodesPerReceiver)
        codes.push_back(name.code);
      else
        result = Found::CodeDropped;
    }
    // Holds just the newest service object, even when its code was dropped; removed() compares
    // against this one.
    entry.service.assign(1, service);
    return result;
  }
  if (entries_.size() >= kMaxReceivers) return Found::Dropped;
  ReceiverServiceEntry entry;
  if (!name.code.empty()) entry.code.push_back(name.code);
  entry.service.push_back(service);
  keys_.push_back(name.key);
  entries_.push_back(std::move(entry));
  return Found::Added;
}

bool ReceiverServiceTable::removed(const mdns::Service& service) {
  const auto i = indexOf(ReceiverServiceName::split(service.name()).key);
  if (!i) return false;
  const auto& held = entries_[*i].service;
  // The same key is not enough: when a receiver has been announced again as a different service,
  // the late removal of the old one must not delete the entry.
  if (std::none_of(held.begin(), held.end(), [&](const mdns::ServicePtr& s) { return s && s->sameAs(service); }))
    return false;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  return true;
}

mdns::ServicePtr ReceiverServiceTable::serviceWithCode(std::string_view code) const {
  // An empty typed text is no code; it must not pick whichever receiver announced none.
  if (code.empty()) return nullptr;
  // Entries stand in the order they were found, so the earliest wins if two share a code.
  for (const auto& entry : entries_) {
    if (std::find(entry.code.begin(), entry.code.end(), code) != entry.code.end())
      return entry.service.empty() ? nullptr : entry.service.front();
  }
  return nullptr;
}

const ReceiverServiceEntry* ReceiverServiceTable::entryForKey(std::string_view key) const {
  const auto i = indexOf(key);
  // Points into the table, so use it before the next change to the entries.
  return i ? &entries_[*i] : nullptr;
}

}  // namespace pivra
