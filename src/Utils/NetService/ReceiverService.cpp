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
  if (n.lines.size() == 3) n.code = n.lines[2];
  return n;
}

ReceiverServiceTable::Found ReceiverServiceTable::found(const mdns::ServicePtr& service) {
  const ReceiverServiceName name = ReceiverServiceName::split(service->name());
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name.key; });
  if (it != entries_.end()) {
    auto& codes = it->second.code;
    Found result = Found::Updated;
    // An empty code is kept too (once); serviceWithCode() never matches it.
    if (std::find(codes.begin(), codes.end(), name.code) == codes.end()) {
      if (codes.size() < kMaxCodesPerReceiver)
        codes.push_back(name.code);
      else
        result = Found::CodeDropped;
    }
    it->second.service.assign(1, service);
    return result;
  }
  if (entries_.size() >= kMaxReceivers) return Found::Dropped;
  ReceiverServiceEntry entry;
  if (!name.code.empty()) entry.code.push_back(name.code);
  entry.service.push_back(service);
  entries_.emplace_back(name.key, std::move(entry));
  return Found::Added;
}

bool ReceiverServiceTable::removed(const mdns::Service& service) {
  const std::string key = ReceiverServiceName::split(service.name()).key;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  const auto& held = it->second.service;
  if (std::none_of(held.begin(), held.end(), [&](const mdns::ServicePtr& s) { return s && s->sameAs(service); }))
    return false;
  entries_.erase(it);
  return true;
}

std::vector<ReceiverServiceEntry> ReceiverServiceTable::entries() const {
  std::vector<ReceiverServiceEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

mdns::ServicePtr ReceiverServiceTable::serviceWithCode(std::string_view code) const {
  // An empty typed text is no code; it must not pick whichever receiver announced none.
  if (code.empty()) return nullptr;
  for (const auto& [key, entry] : entries_) {
    if (std::find(entry.code.begin(), entry.code.end(), code) != entry.code.end())
      return entry.service.empty() ? nullptr : entry.service.front();
  }
  return nullptr;
}

const ReceiverServiceEntry* ReceiverServiceTable::entryForKey(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

}  // namespace pivra
