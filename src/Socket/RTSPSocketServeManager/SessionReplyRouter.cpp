/*
 * Keeps one entry per request and decides from it where each message goes. sent() adds an entry
 * and makes it current for its routing; route() sorts a message by text, then by number, and
 * deliver() marks the chosen request answered. expire(), fail() and failRouting() set `over`,
 * after which an entry is neither waiting nor current. Finished entries stay for a while, so that
 * a late reply can still be recognised by its number.
 */
#include "Socket/RTSPSocketServeManager/SessionReplyRouter.h"

#include <algorithm>
#include <utility>

#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"

namespace pivra {

namespace {

// Replaced requests kept for telling a late reply by its number.
constexpr size_t kKeptAnswered = 64;

bool contains(std::string_view t, std::string_view what) { return t.find(what) != std::string_view::npos; }

}  // namespace

SessionReplyRouter::RequestId SessionReplyRouter::sent(const Request& request, Routing routing,
                                                       dispatch::TimePoint now) {
  Entry e;
  e.id = nextId_++;
  e.request = request;
  e.routing = routing;
  e.deadline = now + kReplyTimeout;
  entries_.push_back(e);
  // Set before prune(), which spares current entries: a request with no reply due is not waiting,
  // and only this protects it. The request it replaces may now be pruned if it needs nothing more.
  current_[index(routing)] = e.id;
  prune();
  return e.id;
}

SessionReplyRouter::Route SessionReplyRouter::route(std::string_view text, bool decoded, Routing routing) {
  const std::string_view t = decoded ? text : std::string_view();
  if (contains(t, "Connection:ACTIVE")) return Route{Route::Heartbeat};
  if (t.starts_with("MODERATOR_CONTROL") && contains(t, "sender")) return Route{Route::Pushed};

  Entry* cur = find(current(routing));
  if (const auto cseq = decoded ? SessionMessageReader::cseqOf(t) : std::nullopt) {
    Entry* named = findCseq(*cseq);
    // With request 5 replaced by 6, a reply numbered 5 goes to 5 while 5 still waits. Once 5 was
    // answered or timed out, the reply is dropped here rather than handed to 6. An unknown number
    // falls through to the current request.
    if (named && named != cur) {
      if (named->waiting()) return deliver(*named);
      const bool moderatorDecision = cur && cur->request.anyCseq;
      if (!isCurrent(named->id) && !moderatorDecision) {
        return Route{Route::Dropped, 0, "a late reply to a request a later one replaced"};
      }
    }
  }
  if (!cur) return Route{Route::Dropped, 0, "a reply with no request waiting"};
  return deliver(*cur);
}

SessionReplyRouter::Route SessionReplyRouter::deliver(Entry& e) {
  e.answered = true;
  // Copied first, because prune() may erase the entry that `e` refers to.
  const RequestId id = e.id;
  prune();
  return Route{Route::Reply, id};
}

void SessionReplyRouter::fail(RequestId id) {
  Entry* e = find(id);
  if (!e) return;
  e->over = true;
  // Without this, a reply carrying no number would still be delivered to the failed request.
  for (auto& c : current_) {
    if (c == id) c = 0;
  }
  prune();
}

std::vector<SessionReplyRouter::RequestId> SessionReplyRouter::expire(dispatch::TimePoint now) {
  std::vector<RequestId> out;
  for (auto& e : entries_) {
    if (e.waiting() && e.deadline <= now) out.push_back(e.id);
  }
  // Done in a second pass: fail() prunes entries_, which would invalidate the iteration above.
  for (RequestId id : out) fail(id);
  return out;
}

std::vector<SessionReplyRouter::RequestId> SessionReplyRouter::failRouting(Routing routing) {
  std::vector<RequestId> waited;
  for (auto& e : entries_) {
    if (e.routing != routing || e.over) continue;
    if (e.waiting()) waited.push_back(e.id);
    // Set on answered entries too, so that the whole routing is finished; only those that still
    // waited are returned.
    e.over = true;
  }
  current_[index(routing)] = 0;
  prune();
  return waited;
}

std::optional<dispatch::TimePoint> SessionReplyRouter::nextDeadline() const {
  std::optional<dispatch::TimePoint> next;
  for (const auto& e : entries_) {
    if (e.waiting() && (!next || e.deadline < *next)) next = e.deadline;
  }
  return next;
}

void SessionReplyRouter::forget() {
  entries_.clear();
  // nextId_ is not reset, so an id held from before matches no later request.
  current_[0] = current_[1] = 0;
}

size_t SessionReplyRouter::pendingCount() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [this](const Entry& e) { return e.waiting() || isCurrent(e.id); }));
}

const SessionReplyRouter::Entry* SessionReplyRouter::find(RequestId id) const {
  if (id == 0) return nullptr;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

SessionReplyRouter::Entry* SessionReplyRouter::find(RequestId id) {
  return const_cast<Entry*>(std::as_const(*this).find(id));
}

bool SessionReplyRouter::mayReach(RequestId id) const {
  const Entry* e = find(id);
  return e && (e->waiting() || isCurrent(id));
}

SessionReplyRouter::Entry* SessionReplyRouter::findCseq(int64_t cseq) {
  // The newest first: numbers start again with the process only.
  const auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                               [cseq](const Entry& e) { return e.request.cseq && *e.request.cseq == cseq; });
  return it == entries_.rend() ? nullptr : &*it;
}

void SessionReplyRouter::prune() {
  size_t others = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->waiting() && !isCurrent(it->id)) ++others;
  }
  // The oldest of those that need nothing more go first.
  for (auto it = entries_.begin(); it != entries_.end() && others > kKeptAnswered;) {
    // With 66 finished entries the two oldest go and 64 stay. Waiting and current ones are passed
    // over, however old.
    if (!it->waiting() && !isCurrent(it->id)) {
      it = entries_.erase(it);
      --others;
    } else {
      ++it;
    }
  }
}

}  // namespace pivra
