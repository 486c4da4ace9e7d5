// Request correlation: which request waits for which JSON-RPC id, as plain state without I/O, so
// the pairing rules are tested without a child process, a socket or a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mcp-http-bridge/json/records.hpp"

namespace mcpbridge {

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

// Where one request in flight stands, from begin to end.
enum class RequestState : std::uint8_t {
  Unanswered,  // its id is reserved on the wire and no answer has come
  Held,        // its answer has come and its id is free again; the reader has yet to log it
  Answered,    // its answer is handed over: the requester takes it when it ends
};

// Pairs the MCP server's responses with the requests that wait for them. Plain state stepped by
// plain calls, no I/O: the bridge begins a request before writing its line, the response reader
// delivers each decoded response and then wakes the requesters it answered, and the requester
// ends its request on every way out. Any thread may call; each call holds one table lock for one
// table operation.
//
// The table is cut into kShards shards by the hash of the wire id, each with its own lock: a
// request lives in the shard of its wire id from begin to end (its ticket names the shard), so
// the I/O threads and the reader seldom meet on one lock, and no lock is shared by every call.
//
// Callers may share an id (the same X-Request-ID, or none at all): the first one in flight keeps
// its id on the wire, a later one goes out under an id made up here ("<id>#<n>") that collides
// with nothing in flight, so every response finds exactly the request it answers. A text id goes
// on the wire as the caller gave it (the writer puts \ufffd in place of each byte that is not
// valid UTF-8) and is registered with U+FFFD in those places, because that is what the child
// echoes. The id of a request that ended without its answer stays out of use for
// kUnansweredIdMemory or until that late answer arrives, so the late answer is dropped instead of
// reaching a later request that reuses the id.
class PendingRequests {
 public:
  // Names one request from begin to end; never reused.
  using Ticket = std::uint64_t;
  // Wakes a waiting requester. Called under a table lock: it must only start a wake-up (cancel
  // a timer), never wait or log.
  using Waker = std::function<void()>;

  struct Begun {
    Ticket ticket;
    json::Value wireId;  // the id to write on the request line (bad bytes kept: the writer escapes them)
  };

  // Where a response went.
  enum class DeliveryFate : std::uint8_t {
    ToRequest,  // held for the request that waits for its id (ticket), to be woken
    Late,       // dropped: the late answer of a request that ended without it; its id is free again
    Unknown,    // dropped: no request waits for its id, nor ever waited while it is remembered
  };
  struct Delivery {
    DeliveryFate fate;
    Ticket ticket = 0;        // ToRequest only
    std::uint32_t group = 0;  // ToRequest only: the group the request was begun in
    friend bool operator==(const Delivery&, const Delivery&) = default;
  };

  // An answer that came but could not be read: the call it answers ends with this error.
  struct Unread {
    bool tooLarge = false;  // longer than the bound on a message; otherwise it did not read
    std::string error;      // what the caller gets
  };

  // How a request ended.
  enum class EndFate : std::uint8_t {
    Answered,       // its answer was handed over: Ended::answer holds it
    Unanswered,     // no answer came; its id stays out of use for a late one
    AnswerDropped,  // its answer had come but was not handed over yet (a time-out that beat the
                    // reader's wake-up): dropped
    Released,       // no answer came, and release() had ended the waiting; its id as Unanswered
    Gone,           // the request had already ended (or never began)
  };
  struct Ended {
    EndFate fate;
    // Answered only: the block the reader put it in, so that it can be freed where it was made.
    std::unique_ptr<json::MCPResponse> answer;
    // Answered only: set when the answer could not be read (answer then holds its id alone).
    std::optional<Unread> unread;
  };

  static constexpr std::chrono::seconds kUnansweredIdMemory{60};

  // Registers a request under its caller's id, or under a made-up one when that id is taken.
  // `group` is the caller's tag for where the request is to be woken (the bridge: its thread);
  // deliver gives it back.
  Begun begin(const json::Value& callerId, std::uint32_t group = 0);

  // Holds `response` for the request waiting for its id (Unanswered -> Held) and frees that id.
  // Otherwise the response is dropped, and an id remembered as unanswered is free for the wire
  // again.
  // With `unread`, the answer came but could not be read: the request ends with that error.
  Delivery deliver(json::MCPResponse response, std::optional<Unread> unread = std::nullopt);

  // Hands a held answer over (Held -> Answered) and calls the request's waker when its requester
  // waits; one that has not started waiting finds the answer when it gets there. Called once the
  // records the reader logged for the answer are written, so that whatever the requester logs
  // next follows them (the bridge calls it on the request's own thread). Does nothing for a
  // request that has ended.
  void wake(Ticket ticket);

  // Calls startWait(answered) under the table lock and, unless the answer is already handed
  // over, keeps `waker` for wake(). Starting the wait under the lock means an answer handed over
  // on another thread is either seen here or finds the waker in place; never lost in between.
  // After release(), a wait ends at once, as if answered; the request ends without an answer
  // (EndFate::Released).
  template <class StartWait>
  void waitFor(Ticket ticket, Waker waker, StartWait&& startWait) {
    Shard& s = shardOf(ticket);
    std::lock_guard lock(s.mu);
    Request& r = s.requests.at(ticket);
    const bool answered = r.state == RequestState::Answered || released_.load(std::memory_order_relaxed);
    if (!answered) r.waker = std::move(waker);
    startWait(answered);
  }

  // Wakes every waiting requester now, and makes every later wait end at once: the service
  // stops waiting for answers (it is stopping, or its MCP server has gone). Answers handed over
  // before stay theirs. Once only; later calls do nothing.
  void release();

  // Ends the request on any way out and gives back its answer when it was handed over. The
  // waker is not called after this returns.
  Ended end(Ticket ticket);

  // Where the request stands, or nullopt once it has ended.
  std::optional<RequestState> state(Ticket ticket) const;
  // Requests begun and not yet ended.
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Request {
    RequestState state = RequestState::Unanswered;
    std::uint32_t group = 0;
    IdKey key;  // its wire id, for the memory of unanswered ids
    Waker waker;  // set while the requester waits
    // Held apart: the table keeps an entry for every waiting call, and most of them wait.
    std::unique_ptr<json::MCPResponse> answer;
    // Answered only: set when the answer could not be read (answer then holds its id alone).
    std::optional<Unread> unread;
  };

  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  // One shard: its requests, and the wire ids that hash to it. On a cache line of its own.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<Ticket, Request> requests;
    // Wire ids of the Unanswered requests.
    std::unordered_map<IdKey, Ticket, IdKeyHash> pending;
    // Ids whose answer never came, with the moment they may go on the wire again; the deque keeps
    // them in that order for pruning.
    std::unordered_map<IdKey, Clock::time_point, IdKeyHash> unanswered;
    std::deque<std::pair<Clock::time_point, IdKey>> unansweredOrder;

    bool inUseLocked(const IdKey& key) const;
    void pruneLocked(Clock::time_point now);
  };

  static std::size_t shardIndex(const IdKey& key) noexcept;
  Shard& shardOf(Ticket ticket) noexcept { return shards_[ticket & (kShards - 1)]; }
  const Shard& shardOf(Ticket ticket) const noexcept { return shards_[ticket & (kShards - 1)]; }
  // Registers a request under `key` when the key is free; the ticket, or nullopt.
  std::optional<Ticket> tryBegin(IdKey& key, std::uint32_t group, Clock::time_point now);

  std::unique_ptr<Shard[]> shards_ = std::make_unique<Shard[]>(kShards);
  std::atomic<Ticket> lastTicket_{0};
  std::atomic<std::uint64_t> madeUp_{0};
  // Set by release before it takes each shard's lock, and read under a shard's lock.
  std::atomic<bool> released_{false};
};

}  // namespace mcpbridge
