// The pending-request table: which request waits for which JSON-RPC id. Plain state under one
// reader/writer lock, no I/O, so the pairing rules are tested without a child process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/mcp/slot.hpp"

namespace mcpbridge {

using ResponseSlot = Slot<json::MCPResponse>;

// A JSON-RPC id as a table key. Texts compare byte for byte, numbers numerically, booleans by
// value, and "no id" equals only "no id"; a text never equals a number. Objects and arrays
// equal nothing, so they have no key.
struct IdKey {
  enum class Kind : std::uint8_t { None, Text, Number, Bool };
  Kind kind = Kind::None;
  std::string text;
  double number = 0;
  bool boolean = false;

  static std::optional<IdKey> from(const std::optional<json::Value>& id);
  friend bool operator==(const IdKey& a, const IdKey& b);
};

struct IdKeyHash {
  std::size_t operator()(const IdKey& k) const noexcept;
};

// Each request in flight has its own entry. Callers may share an id (the same X-Request-ID, or
// none at all): the first one in flight keeps its id on the wire, a later one goes out under an
// id made up here ("<id>#<n>") that collides with nothing in flight, so every response finds
// exactly the request it answers. A text id goes on the wire as the caller gave it (the writer
// puts \ufffd in place of each byte that is not valid UTF-8) and is registered with U+FFFD in
// those places, because that is what the child echoes.
class PendingTable {
 public:
  struct Registration {
    json::Value wireId;  // the id written on the request line (bad bytes kept: the writer escapes them)
    IdKey key;
    std::shared_ptr<ResponseSlot> slot;
  };

  // How long the id of a request that ended without its answer stays out of use on the wire, so
  // that a late answer is dropped instead of reaching a later request that reuses the id.
  static constexpr std::chrono::seconds kUnansweredIdMemory{60};

  // Registers a fresh slot whose timer runs on `executor`.
  Registration add(const json::Value& callerId, boost::asio::any_io_executor executor);
  // The slot waiting for `key`, or nullptr. A miss on the id of a request that ended without its
  // answer means that answer has come late: the id is free for the wire again.
  std::shared_ptr<ResponseSlot> find(const IdKey& key);
  // Removes the entry under `key` when it still belongs to `slot` (an entry of a later request
  // that reuses the id is left alone). When the slot never received an answer, its id is kept out
  // of use for kUnansweredIdMemory or until its late answer arrives.
  void remove(const IdKey& key, ResponseSlot* slot);
  // Requests registered and not yet removed.
  std::size_t size() const;

 private:
  bool inUseLocked(const IdKey& key) const;

  using Clock = std::chrono::steady_clock;
  mutable std::shared_mutex pendingReqsMu_;
  std::unordered_map<IdKey, std::shared_ptr<ResponseSlot>, IdKeyHash> pendingReqs_;
  // Ids whose answer never came, with the moment they may go on the wire again; the deque keeps
  // them in that order for pruning. Guarded by pendingReqsMu_, like madeUp_.
  std::unordered_map<IdKey, Clock::time_point, IdKeyHash> unanswered_;
  std::deque<std::pair<Clock::time_point, IdKey>> unansweredOrder_;
  std::uint64_t madeUp_ = 0;
};

// The text with U+FFFD in place of each byte that is not part of a valid UTF-8 sequence: the
// form in which the JSON writer puts it on the wire.
std::string toValidUtf8(std::string_view text);

}  // namespace mcpbridge
