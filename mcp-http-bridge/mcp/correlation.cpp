// Request correlation: the pending requests and their ids.
#include "mcp-http-bridge/mcp/correlation.hpp"

#include <functional>
#include <mutex>

#include "mcp-http-bridge/base/utf8.hpp"

namespace mcpbridge {

std::optional<IdKey> IdKey::from(const std::optional<json::Value>& id) {
  IdKey k;
  if (!id) return k;
  switch (id->kind()) {
    case json::Value::Kind::Null:
      return k;
    case json::Value::Kind::String:
      k.kind = Kind::Text;
      k.text = id->asString();
      return k;
    case json::Value::Kind::Number:
      k.kind = Kind::Number;
      // 0 and -0 are equal numbers and must hash alike.
      k.number = id->asNumber() == 0 ? 0.0 : id->asNumber();
      return k;
    case json::Value::Kind::Bool:
      k.kind = Kind::Bool;
      k.boolean = id->asBool();
      return k;
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      break;
  }
  return std::nullopt;
}

bool operator==(const IdKey& a, const IdKey& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case IdKey::Kind::None:
      return true;
    case IdKey::Kind::Text:
      return a.text == b.text;
    case IdKey::Kind::Number:
      return a.number == b.number;
    case IdKey::Kind::Bool:
      return a.boolean == b.boolean;
  }
  return false;
}

std::size_t IdKeyHash::operator()(const IdKey& k) const noexcept {
  std::size_t h = static_cast<std::size_t>(k.kind) * 0x9e3779b97f4a7c15ULL;
  switch (k.kind) {
    case IdKey::Kind::None:
      break;
    case IdKey::Kind::Text:
      h ^= std::hash<std::string>{}(k.text);
      break;
    case IdKey::Kind::Number:
      h ^= std::hash<double>{}(k.number);
      break;
    case IdKey::Kind::Bool:
      h ^= k.boolean ? 1U : 2U;
      break;
  }
  return h;
}

PendingRequests::Begun PendingRequests::begin(const json::Value& callerId) {
  // A text id goes on the wire as the caller gave it: the writer puts \ufffd in place of each
  // bad byte, and the child echoes that as U+FFFD, so the key is the text in that form.
  const std::string_view callerText = callerId.isString() ? callerId.asString() : std::string_view();
  const std::string keyText = toValidUtf8(callerText);
  std::optional<IdKey> key = IdKey::from(callerId.isString() ? json::Value(keyText) : callerId);

  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  while (!unansweredOrder_.empty() && unansweredOrder_.front().first <= now) {
    auto it = unanswered_.find(unansweredOrder_.front().second);
    if (it != unanswered_.end() && it->second <= now) unanswered_.erase(it);
    unansweredOrder_.pop_front();
  }
  Begun begun{++lastTicket_, callerId};
  Request& r = requests_[begun.ticket];
  if (key && !inUseLocked(*key)) {
    r.key = std::move(*key);
  } else {
    // The id is in flight already, or still awaits a late answer (or cannot be matched at all):
    // make one up that collides with nothing in flight, keeping the caller's id in front so the
    // log still tells whose it is. The ASCII suffix completes no broken sequence, so the key is
    // still the wire id's U+FFFD form.
    std::string suffix;
    for (;;) {
      suffix = "#" + std::to_string(++madeUp_);
      IdKey candidate;
      candidate.kind = IdKey::Kind::Text;
      candidate.text = keyText + suffix;
      if (!inUseLocked(candidate)) {
        r.key = std::move(candidate);
        break;
      }
    }
    begun.wireId = json::Value(std::string(callerText) + suffix);
  }
  pendingReqs_.emplace(r.key, begun.ticket);
  return begun;
}

bool PendingRequests::inUseLocked(const IdKey& key) const {
  return pendingReqs_.find(key) != pendingReqs_.end() || unanswered_.find(key) != unanswered_.end();
}

PendingRequests::Delivery PendingRequests::deliver(json::MCPResponse response) {
  std::optional<IdKey> key = IdKey::from(response.id);
  if (!key) return {DeliveryFate::Unknown};
  auto answer = std::make_unique<json::MCPResponse>(std::move(response));  // not under the lock
  std::lock_guard lock(mu_);
  auto it = pendingReqs_.find(*key);
  if (it == pendingReqs_.end()) {
    // The late answer of a request that ended without it: its id is free for the wire again.
    return {unanswered_.erase(*key) > 0 ? DeliveryFate::Late : DeliveryFate::Unknown};
  }
  const Ticket ticket = it->second;
  pendingReqs_.erase(it);
  Request& r = requests_.at(ticket);
  r.state = RequestState::Held;
  r.answer = std::move(answer);
  return {DeliveryFate::ToRequest, ticket};
}

void PendingRequests::wake(Ticket ticket) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(ticket);
  if (it == requests_.end() || it->second.state != RequestState::Held) return;
  it->second.state = RequestState::Answered;
  if (it->second.waker) it->second.waker();
}

void PendingRequests::release() {
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  for (auto& [ticket, r] : requests_) {
    if (r.waker) r.waker();
  }
}

PendingRequests::Ended PendingRequests::end(Ticket ticket) {
  Ended ended{EndFate::Gone, std::nullopt};
  Waker waker;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = requests_.find(ticket);
  if (it == requests_.end()) return ended;
  Request& r = it->second;
  waker = std::move(r.waker);
  switch (r.state) {
    case RequestState::Answered:
      ended.fate = EndFate::Answered;
      ended.answer = std::move(*r.answer);
      break;
    case RequestState::Held:
      ended.fate = EndFate::AnswerDropped;
      break;
    case RequestState::Unanswered: {
      ended.fate = released_ ? EndFate::Released : EndFate::Unanswered;
      pendingReqs_.erase(r.key);
      const auto until = Clock::now() + kUnansweredIdMemory;
      unansweredOrder_.emplace_back(until, r.key);
      unanswered_[std::move(r.key)] = until;
      break;
    }
  }
  requests_.erase(it);
  return ended;
}

std::optional<RequestState> PendingRequests::state(Ticket ticket) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(ticket);
  if (it == requests_.end()) return std::nullopt;
  return it->second.state;
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace mcpbridge
