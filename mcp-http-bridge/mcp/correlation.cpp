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

std::size_t PendingRequests::shardIndex(const IdKey& key) noexcept {
  const std::size_t h = IdKeyHash{}(key);
  return (h ^ (h >> 17) ^ (h >> 41)) & (kShards - 1);
}

void PendingRequests::Shard::pruneLocked(Clock::time_point now) {
  while (!unansweredOrder.empty() && unansweredOrder.front().first <= now) {
    auto it = unanswered.find(unansweredOrder.front().second);
    if (it != unanswered.end() && it->second <= now) unanswered.erase(it);
    unansweredOrder.pop_front();
  }
}

bool PendingRequests::Shard::inUseLocked(const IdKey& key) const {
  return pending.find(key) != pending.end() || unanswered.find(key) != unanswered.end();
}

std::optional<PendingRequests::Ticket> PendingRequests::tryBegin(IdKey& key, std::uint32_t group,
                                                                Clock::time_point now) {
  const std::size_t index = shardIndex(key);
  Shard& s = shards_[index];
  std::lock_guard lock(s.mu);
  s.pruneLocked(now);
  if (s.inUseLocked(key)) return std::nullopt;
  const Ticket ticket = ((lastTicket_.fetch_add(1, std::memory_order_relaxed) + 1) << kShardBits) | index;
  s.pending.emplace(key, ticket);
  Request& r = s.requests[ticket];
  r.group = group;
  r.key = std::move(key);
  return ticket;
}

PendingRequests::Begun PendingRequests::begin(const json::Value& callerId, std::uint32_t group) {
  // A text id goes on the wire as the caller gave it: the writer puts \ufffd in place of each
  // bad byte, and the child echoes that as U+FFFD, so the key is the text in that form.
  const std::string_view callerText = callerId.isString() ? callerId.asString() : std::string_view();
  const std::string keyText = toValidUtf8(callerText);
  std::optional<IdKey> key = IdKey::from(callerId.isString() ? json::Value(keyText) : callerId);
  const auto now = Clock::now();
  if (key) {
    if (std::optional<Ticket> ticket = tryBegin(*key, group, now)) return Begun{*ticket, callerId};
  }
  // The id is in flight already, or still awaits a late answer (or cannot be matched at all):
  // make one up that collides with nothing in flight, keeping the caller's id in front so the log
  // still tells whose it is. The ASCII suffix completes no broken sequence, so the key is still
  // the wire id's U+FFFD form.
  for (;;) {
    std::string suffix = "#" + std::to_string(madeUp_.fetch_add(1, std::memory_order_relaxed) + 1);
    IdKey candidate;
    candidate.kind = IdKey::Kind::Text;
    candidate.text = keyText + suffix;
    if (std::optional<Ticket> ticket = tryBegin(candidate, group, now)) {
      return Begun{*ticket, json::Value(std::string(callerText) + suffix)};
    }
  }
}

PendingRequests::Delivery PendingRequests::deliver(json::MCPResponse response, std::optional<Unread> unread) {
  std::optional<IdKey> key = IdKey::from(response.id);
  if (!key) return {DeliveryFate::Unknown};
  auto answer = std::make_unique<json::MCPResponse>(std::move(response));  // not under the lock
  Shard& s = shards_[shardIndex(*key)];
  std::lock_guard lock(s.mu);
  auto it = s.pending.find(*key);
  if (it == s.pending.end()) {
    // The late answer of a request that ended without it: its id is free for the wire again.
    return {s.unanswered.erase(*key) > 0 ? DeliveryFate::Late : DeliveryFate::Unknown};
  }
  const Ticket ticket = it->second;
  s.pending.erase(it);
  Request& r = s.requests.at(ticket);
  r.state = RequestState::Held;
  r.answer = std::move(answer);
  r.unread = std::move(unread);
  return {DeliveryFate::ToRequest, ticket, r.group};
}

void PendingRequests::wake(Ticket ticket) {
  Shard& s = shardOf(ticket);
  std::lock_guard lock(s.mu);
  auto it = s.requests.find(ticket);
  if (it == s.requests.end() || it->second.state != RequestState::Held) return;
  it->second.state = RequestState::Answered;
  if (it->second.waker) it->second.waker();
}

void PendingRequests::release() {
  if (released_.exchange(true)) return;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    std::lock_guard lock(s.mu);
    for (auto& [ticket, r] : s.requests) {
      if (r.waker) r.waker();
    }
  }
}

PendingRequests::Ended PendingRequests::end(Ticket ticket) {
  Ended ended{EndFate::Gone, nullptr, std::nullopt};
  Waker waker;  // released after the lock
  Shard& s = shardOf(ticket);
  std::lock_guard lock(s.mu);
  auto it = s.requests.find(ticket);
  if (it == s.requests.end()) return ended;
  Request& r = it->second;
  waker = std::move(r.waker);
  switch (r.state) {
    case RequestState::Answered:
      ended.fate = EndFate::Answered;
      ended.answer = std::move(r.answer);
      ended.unread = std::move(r.unread);
      break;
    case RequestState::Held:
      ended.fate = EndFate::AnswerDropped;
      break;
    case RequestState::Unanswered: {
      ended.fate = released_.load(std::memory_order_relaxed) ? EndFate::Released : EndFate::Unanswered;
      s.pending.erase(r.key);
      const auto until = Clock::now() + kUnansweredIdMemory;
      s.unansweredOrder.emplace_back(until, r.key);
      s.unanswered[std::move(r.key)] = until;
      break;
    }
  }
  s.requests.erase(it);
  return ended;
}

std::optional<RequestState> PendingRequests::state(Ticket ticket) const {
  const Shard& s = shardOf(ticket);
  std::lock_guard lock(s.mu);
  auto it = s.requests.find(ticket);
  if (it == s.requests.end()) return std::nullopt;
  return it->second.state;
}

std::size_t PendingRequests::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].requests.size();
  }
  return n;
}

}  // namespace mcpbridge
