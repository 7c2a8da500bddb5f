#pragma once
// The receivers found by multicast DNS, grouped per receiver.
//
// A receiver announces "_pivra._tcp" under a name of up to three lines: the name shown to the
// user, the grouping key all services of one receiver share, and the casting code. A receiver
// may announce several services (one per network it is on) under one key; the table keeps one
// entry per key with every code seen and the latest service.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mdns/mdns.h"

namespace pivra {

struct ReceiverServiceName {
  std::vector<std::string> lines;  // the name split at "\n" (empty lines kept)
  std::string shownName;           // line 1
  std::string key;                 // line 2; "" when the name has one line
  std::string code;                // line 3 when the name has exactly three lines, else ""

  static ReceiverServiceName split(std::string_view name);
};

struct ReceiverServiceEntry {
  std::vector<std::string> code;            // casting codes seen under the key, no repeats
  std::vector<mdns::ServicePtr> service;    // the latest service found under the key
};

// key -> entry, enumerated in the order the keys were first seen. Bounded, since any host on
// the network can announce names: at most kMaxReceivers entries and kMaxCodesPerReceiver codes
// per entry; what does not fit is dropped.
class ReceiverServiceTable {
 public:
  static constexpr size_t kMaxReceivers = 256;
  static constexpr size_t kMaxCodesPerReceiver = 16;
  enum class Found { Added, Updated, Dropped, CodeDropped };
  // Added: a new entry. Updated: an entry's latest service (and codes). CodeDropped: the entry's
  // service was updated but its code list was full. Dropped: a new key with the table full.
  Found found(const mdns::ServicePtr& service);
  // Removes the entry of the service's key only when that entry holds this very service
  // (an equal one); a newer service under the same key keeps the entry. True when removed.
  bool removed(const mdns::Service& service);
  void clear() {
    keys_.clear();
    entries_.clear();
  }

  // No copy: the list is handed out after every change a browse reports.
  const std::vector<ReceiverServiceEntry>& entries() const { return entries_; }
  // The service of the first entry whose codes hold `code`; null when none does or when
  // `code` is empty.
  mdns::ServicePtr serviceWithCode(std::string_view code) const;
  const ReceiverServiceEntry* entryForKey(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::optional<size_t> indexOf(std::string_view key) const;

  std::vector<std::string> keys_;             // keys_[i] is the key of entries_[i]
  std::vector<ReceiverServiceEntry> entries_;
};

}  // namespace pivra
