// Counting for the admin listener's /metrics: counters and histograms that any thread updates
// without a lock shared with other threads, summed when they are scraped, and the writer of the
// Prometheus text format they are scraped in.
//
// Every counter lives in one cell per shard; a thread updates the cells of its own shard with
// relaxed atomic adds (threads beyond kShards share shards, still without a lock), and a scrape
// adds the shards up. Series are numbered cells: a family indexes its label values itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcpbridge::metrics {

// Shards per counter block: one per thread up to this many.
inline constexpr std::size_t kShards = 16;

// This thread's shard, chosen on first use.
std::size_t shardIndex() noexcept;

// A block of `size` counters. Any thread may add; value() may run at the same time and sees
// each add whole (an exact total once the adders are quiet).
class Counters {
 public:
  explicit Counters(std::size_t size);
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void add(std::size_t cell, std::uint64_t n = 1) noexcept {
    cells_[shardIndex() * stride_ + cell].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value(std::size_t cell) const noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
  std::size_t stride_;  // cells per shard, rounded up to whole cache lines
  std::unique_ptr<std::atomic<std::uint64_t>[]> cells_;
};

// Histograms of durations, one per series, all with the same bucket bounds (in seconds).
class Histograms {
 public:
  Histograms(std::size_t series, std::vector<double> boundsSeconds);

  void observe(std::size_t series, std::uint64_t nanoseconds) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot snapshot(std::size_t series) const;
  std::span<const double> bounds() const noexcept { return bounds_; }

 private:
  std::size_t cellsPerSeries() const noexcept { return bounds_.size() + 2; }  // buckets, +Inf, sum

  std::vector<double> bounds_;
  std::vector<std::uint64_t> boundsNs_;
  Counters cells_;
};

// Names that get a label value of their own, at most `capacity` of them, and the slot of each;
// slot 0 is "other". Slots are handed out once and never taken back, so a counter indexed by
// slot keeps its label. Lookups take no lock; claims serialise on a lock of their own.
class LabelSlots {
 public:
  explicit LabelSlots(std::size_t capacity);
  ~LabelSlots();
  LabelSlots(const LabelSlots&) = delete;
  LabelSlots& operator=(const LabelSlots&) = delete;

  // The slot of a claimed name; 0 for any other.
  std::uint32_t find(std::string_view name) const noexcept;
  // Gives the name a slot while there is room; the slot, or 0 when there is none.
  std::uint32_t claim(std::string_view name);
  // Whether every slot is taken.
  bool full() const noexcept { return count_.load(std::memory_order_acquire) >= capacity_; }
  // Names by slot, slot 1 first (slot i + 1 is names()[i]).
  std::vector<std::string_view> names() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t slot;
  };
  std::size_t probe(std::string_view name) const noexcept;

  std::size_t capacity_;
  std::size_t mask_;  // the table's size minus one; the size is a power of two above 2 * capacity
  std::unique_ptr<std::atomic<const Entry*>[]> table_;
  std::unique_ptr<std::atomic<const Entry*>[]> bySlot_;
  std::atomic<std::size_t> count_{0};
  std::mutex claimMu_;
};

// One label of a sample: name and value (escaped as it is written).
using Label = std::pair<std::string_view, std::string_view>;

// Writes the Prometheus text format, version 0.0.4: a family's HELP and TYPE lines, then its
// samples.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  // The _bucket, _sum and _count samples of one histogram series.
  void histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                 const Histograms::Snapshot& snapshot);

 private:
  void begin(std::string_view name, std::span<const Label> labels, std::string_view extraName = {},
             std::string_view extraValue = {});

  std::string& out_;
};

// A number as the text format writes it: the shortest form that reads back the same, +Inf, -Inf
// or NaN.
void appendNumber(std::string& out, double value);

}  // namespace mcpbridge::metrics
