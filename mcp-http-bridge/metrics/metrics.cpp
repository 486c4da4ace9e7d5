// Counters, histograms, label slots and the text format.
#include "mcp-http-bridge/metrics/metrics.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>

namespace mcpbridge::metrics {

namespace {

// Counts events in sharded atomic cells and renders the totals as Prometheus text. Counters is the
// base: Histograms lays its buckets and sums out in one such block, while LabelSlots turns names
// into small numbers that can serve as cell indexes. Updates touch only the calling thread's
// shard, and reading adds all shards together. A histogram goes from observe() through snapshot()
// to TextWriter, which appends to a string owned by its caller.
constexpr std::size_t kCellsPerLine = 64 / sizeof(std::uint64_t);

std::atomic<std::size_t> nextShard{0};

}  // namespace

std::size_t shardIndex() noexcept {
  // Threads take numbers in turn on their first call and keep them, so with 16 shards the
  // seventeenth thread shares shard 0 with the first.
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

Counters::Counters(std::size_t size)
    : size_(size),
      stride_((size + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine),
      cells_(new std::atomic<std::uint64_t>[stride_ * kShards]) {
  for (std::size_t i = 0; i < stride_ * kShards; ++i) cells_[i].store(0, std::memory_order_relaxed);
}

std::uint64_t Counters::value(std::size_t cell) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < kShards; ++s) total += cells_[s * stride_ + cell].load(std::memory_order_relaxed);
  return total;
}

// The cell count reads bounds_ after the move, which works because the class declares bounds_
// before cells_. The bounds must be ascending, since observe() searches them by halves.
Histograms::Histograms(std::size_t series, std::vector<double> boundsSeconds)
    : bounds_(std::move(boundsSeconds)), cells_(series * (bounds_.size() + 2)) {
  // Converted once here so that observe() compares integers: 0.25 s becomes 250000000.
  for (double b : bounds_) boundsNs_.push_back(static_cast<std::uint64_t>(std::llround(b * 1e9)));
}

void Histograms::observe(std::size_t series, std::uint64_t nanoseconds) noexcept {
  // The bucket is the first bound the value does not exceed; past the last one, +Inf.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(boundsNs_.begin(), boundsNs_.end(), nanoseconds) - boundsNs_.begin());
  // With bounds 0.1, 0.5 and 1 a series has 5 cells, so series 2 starts at cell 10. Exactly 0.5 s
  // falls in bucket 1, cell 11, and its nanoseconds are added to cell 14.
  const std::size_t base = series * cellsPerSeries();
  cells_.add(base + bucket);
  cells_.add(base + bounds_.size() + 1, nanoseconds);
}

Histograms::Snapshot Histograms::snapshot(std::size_t series) const {
  Snapshot s;
  const std::size_t base = series * cellsPerSeries();
  std::uint64_t running = 0;
  // Cells hold separate bucket counts, added up only here: 2, 0, 3, 1 become 2, 2, 5, 6.
  for (std::size_t b = 0; b <= bounds_.size(); ++b) {
    running += cells_.value(base + b);
    s.cumulative.push_back(running);
  }
  // Taken from the buckets rather than counted apart, so the count equals the +Inf bucket even
  // while other threads observe.
  s.count = running;
  s.sumSeconds = static_cast<double>(cells_.value(base + bounds_.size() + 1)) / 1e9;
  return s;
}

LabelSlots::LabelSlots(std::size_t capacity)
    : capacity_(capacity),
      mask_(std::bit_ceil(capacity * 2 + 1) - 1),
      table_(new std::atomic<const Entry*>[mask_ + 1]),
      bySlot_(new std::atomic<const Entry*>[capacity]) {
  for (std::size_t i = 0; i <= mask_; ++i) table_[i].store(nullptr, std::memory_order_relaxed);
  for (std::size_t i = 0; i < capacity; ++i) bySlot_[i].store(nullptr, std::memory_order_relaxed);
}

LabelSlots::~LabelSlots() {
  // Both arrays point to the same entries, so they are deleted through bySlot_ alone; unclaimed
  // slots are null.
  for (std::size_t i = 0; i < capacity_; ++i) delete bySlot_[i].load(std::memory_order_relaxed);
}

// Open addressing: the position of the name, or of the empty place where it would go. The table
// is never more than half full, so a probe always ends.
std::size_t LabelSlots::probe(std::string_view name) const noexcept {
  std::size_t i = std::hash<std::string_view>{}(name) & mask_;
  for (;;) {
    const Entry* e = table_[i].load(std::memory_order_acquire);
    if (e == nullptr || e->name == name) return i;
    i = (i + 1) & mask_;
  }
}

std::uint32_t LabelSlots::find(std::string_view name) const noexcept {
  const Entry* e = table_[probe(name)].load(std::memory_order_acquire);
  return e ? e->slot : 0;
}

std::uint32_t LabelSlots::claim(std::string_view name) {
  if (std::uint32_t slot = find(name)) return slot;
  std::lock_guard lock(claimMu_);
  // Probed again under the lock, since another thread may have claimed this name or filled the
  // place meanwhile.
  const std::size_t at = probe(name);
  if (const Entry* e = table_[at].load(std::memory_order_acquire)) return e->slot;
  const std::size_t n = count_.load(std::memory_order_relaxed);
  if (n >= capacity_) return 0;
  // Slots start at n + 1 because 0 means "other".
  auto* e = new Entry{std::string(name), static_cast<std::uint32_t>(n + 1)};
  bySlot_[n].store(e, std::memory_order_release);
  // The release store publishes a finished entry: a probe that loads the pointer with acquire also
  // sees its name and slot.
  table_[at].store(e, std::memory_order_release);
  // Raised last, because names() dereferences every bySlot_ pointer below the count without a null
  // check.
  count_.store(n + 1, std::memory_order_release);
  return e->slot;
}

std::vector<std::string_view> LabelSlots::names() const {
  std::vector<std::string_view> out;
  const std::size_t n = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(bySlot_[i].load(std::memory_order_acquire)->name);
  // The views point into the entries, so they stay valid only while this object lives.
  return out;
}

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    char digits[32];
    // The shortest digits that read back the same, in %g style: 0.0001, 2.5, 1797283778.67.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general);
    // The result code needs no check: the shortest form of a double fits well within 32
    // characters.
    out.append(digits, end);
  }
}

void TextWriter::family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).push_back(' ');
  // Help text escapes only the backslash and the line feed.
  for (char c : help) {
    if (c == '\\') {
      out_.append("\\\\");
    } else if (c == '\n') {
      out_.append("\\n");
    } else {
      out_.push_back(c);
    }
  }
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

void TextWriter::begin(std::string_view name, std::span<const Label> labels, std::string_view extraName,
                       std::string_view extraValue) {
  out_.append(name);
  // Without labels the braces are left out altogether.
  if (labels.empty() && extraName.empty()) return;
  out_.push_back('{');
  bool first = true;
  const auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(key).append("=\"");
    for (char c : value) {
      if (c == '\\') {
        out_.append("\\\\");
      } else if (c == '"') {
        out_.append("\\\"");
      } else if (c == '\n') {
        out_.append("\\n");
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extraName.empty()) label(extraName, extraValue);
  out_.push_back('}');
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
  begin(name, labels);
  out_.push_back(' ');
  appendNumber(out_, value);
  out_.push_back('\n');
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  begin(name, labels);
  out_.push_back(' ');
  out_.append(std::to_string(value));
  out_.push_back('\n');
}

void TextWriter::histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                           const Histograms::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t b = 0; b <= bounds.size(); ++b) {
    std::string le;
    if (b < bounds.size()) {
      appendNumber(le, bounds[b]);
    } else {
      le = "+Inf";
    }
    // The bucket's bound follows the series' own labels as one more label.
    begin(bucket, labels, "le", le);
    out_.push_back(' ');
    out_.append(std::to_string(snapshot.cumulative[b]));
    out_.push_back('\n');
  }
  sample(std::string(name) + "_sum", labels, snapshot.sumSeconds);
  // The integer count selects the overload that prints all digits, without passing through double.
  sample(std::string(name) + "_count", labels, snapshot.count);
}

}  // namespace mcpbridge::metrics
