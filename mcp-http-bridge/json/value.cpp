// The JSON value: its blocks, copying, comparing and destroying with explicit work lists instead
// of recursion (a tree nested 10000 deep costs heap, not stack), and the member order of objects.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mcp-http-bridge/json/detail/arena.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

using detail::BlockHeader;
using detail::ValueAccess;

namespace {

std::uint32_t checkedSize(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json: value too large");
  return static_cast<std::uint32_t>(n);
}

// An owned block for `capacity` elements of size `each`; returns where the elements begin.
template <class T>
T* newBlock(std::size_t capacity) {
  checkedSize(capacity);
  auto* h = static_cast<BlockHeader*>(detail::allocateOrThrow(sizeof(BlockHeader) + capacity * sizeof(T)));
  h->arena = nullptr;
  h->capacity = static_cast<std::uint32_t>(capacity);
  h->sizeHint = 0;
  return reinterpret_cast<T*>(h + 1);
}

bool isDeep(const Value& v) noexcept {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

bool keyLess(const Member& a, const Member& b) noexcept { return a.key.view() < b.key.view(); }

// Puts members in key byte order; of repeated keys the last one stays.
void normalize(Value::Object& o) {
  bool ordered = true;
  for (std::size_t i = 1; i < o.size(); ++i) {
    if (!(o[i - 1].key.view() < o[i].key.view())) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  // A stable sort keeps repeated keys in input order, so the last of each run is the one that
  // was written last.
  std::stable_sort(o.begin(), o.end(), keyLess);
  std::size_t w = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (w > 0 && o[w - 1].key.view() == o[i].key.view()) {
      o[w - 1].value = std::move(o[i].value);
    } else {
      if (w != i) o[w] = std::move(o[i]);
      ++w;
    }
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(w), o.end());
}

}  // namespace

void Value::setText(std::string_view s) {
  kind_ = Kind::String;
  size_ = checkedSize(s.size());
  if (s.size() <= sizeof inline_) {
    if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
    flags_ = kInline;
    return;
  }
  char* p = static_cast<char*>(detail::allocateOrThrow(s.size()));
  std::memcpy(p, s.data(), s.size());
  text_ = p;
  flags_ = kOwned;
}

Value::Value(Array a) : bits_(0), kind_(Kind::Array) {
  elems_ = nullptr;
  if (a.empty()) return;
  elems_ = newBlock<Value>(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) new (&elems_[i]) Value(std::move(a[i]));
  size_ = static_cast<std::uint32_t>(a.size());
  flags_ = kOwned;
}

Value::Value(Object o) : bits_(0), kind_(Kind::Object) {
  members_ = nullptr;
  normalize(o);
  if (o.empty()) return;
  members_ = newBlock<Member>(o.size());
  for (std::size_t i = 0; i < o.size(); ++i) new (&members_[i]) Member(std::move(o[i]));
  size_ = static_cast<std::uint32_t>(o.size());
  flags_ = kOwned;
}

Value::Value(const Value& other) : bits_(0), kind_(Kind::Null) {
  try {
    copyFrom(other);
  } catch (...) {
    release();
    throw;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // first, since `other` may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String:
      if ((flags_ & kOwned) != 0) std::free(const_cast<char*>(text_));
      break;
    case Kind::Array:
    case Kind::Object: releaseContainer(); break;
    default: break;
  }
  kind_ = Kind::Null;
  flags_ = 0;
  size_ = 0;
}

void Value::releaseContainer() noexcept {
  // A document goes with its arena, whatever its shape. Owned blocks go depth first with an
  // explicit stack: a block goes only once each of its owned non-empty child containers has
  // gone and left a null behind, so nothing else ever meets more than leaves and documents.
  struct Frame {
    Value* v;
    std::size_t next;  // the child to look at next
  };
  auto freeBlock = [](Value& v) noexcept {
    BlockHeader* h = ValueAccess::header(v);
    detail::Arena* kept = h->arena;
    std::free(h);
    detail::Arena::destroy(kept);
  };
  if ((flags_ & kDocument) != 0) {
    detail::Arena::destroy(ValueAccess::header(*this)->arena);
    return;
  }
  if ((flags_ & kOwned) == 0) return;  // empty, or a part of a document
  auto ownsDeep = [](const Value& c) noexcept { return (c.flags_ & kOwned) != 0 && isDeep(c); };
  detail::InlineStack<Frame> stack;
  stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    Value& v = *f.v;
    Value* deep = nullptr;
    while (deep == nullptr && f.next < v.size_) {
      const std::size_t i = f.next++;
      if (v.kind_ == Kind::Array) {
        Value& c = v.elems_[i];
        if (ownsDeep(c)) {
          deep = &c;
        } else if (c.holdsResources()) {
          c.release();
        }
      } else {
        Member& m = v.members_[i];
        if (m.key.text_.holdsResources()) m.key.text_.release();
        Value& c = m.value;
        if (ownsDeep(c)) {
          deep = &c;
        } else if (c.holdsResources()) {
          c.release();
        }
      }
    }
    if (deep != nullptr) {
      stack.push_back({deep, 0});  // `f` is not used after this
      continue;
    }
    freeBlock(v);
    v.kind_ = Kind::Null;
    v.flags_ = 0;
    v.size_ = 0;
    stack.pop_back();
  }
}

void Value::copyFrom(const Value& src) {
  // Every copied text and container gets a block of its own.
  auto shallow = [](Value& d, const Value& s) {
    switch (s.kind_) {
      case Kind::Null: break;
      case Kind::Bool: d.b_ = s.b_; break;
      case Kind::Number: d.n_ = s.n_; break;
      case Kind::String:
        d.setText(s.asString());
        d.flags_ |= s.flags_ & kChecked;
        break;
      case Kind::Array: d.elems_ = s.size_ == 0 ? nullptr : newBlock<Value>(s.size_); break;
      case Kind::Object: d.members_ = s.size_ == 0 ? nullptr : newBlock<Member>(s.size_); break;
    }
    d.kind_ = s.kind_;
    if (s.kind_ == Kind::Array || s.kind_ == Kind::Object) {
      d.size_ = 0;  // counted up as the elements are made, so a failure frees what exists
      if (s.size_ != 0) {
        d.flags_ = kOwned;
        ValueAccess::header(d)->sizeHint = ValueAccess::sizeHint(s);
      }
    }
  };
  shallow(*this, src);
  if (!isDeep(src)) return;
  struct Job {
    const Value* src;
    Value* dst;
  };
  std::vector<Job> jobs{{&src, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    const Value& s = *job.src;
    Value& d = *job.dst;
    for (std::uint32_t i = 0; i < s.size_; ++i) {
      const Value* sc = nullptr;
      Value* dc = nullptr;
      if (s.kind_ == Kind::Array) {
        sc = &s.elems_[i];
        dc = new (&d.elems_[i]) Value();
      } else {
        Member* m = new (&d.members_[i]) Member();
        m->key.text_.setText(s.members_[i].key.view());
        sc = &s.members_[i].value;
        dc = &m->value;
      }
      ++d.size_;
      shallow(*dc, *sc);
      if (isDeep(*sc)) jobs.push_back({sc, dc});
    }
  }
}

void Value::makeMutable(std::size_t room) {
  assert(isArray() || isObject());
  const std::size_t want = std::size_t{size_} + room;
  if ((flags_ & kOwned) != 0) {
    BlockHeader* h = ValueAccess::header(*this);
    h->sizeHint = 0;
    if (h->capacity >= want) return;
    // Values hold no pointers into themselves, so a block moves as plain bytes.
    const std::size_t capacity = std::max(want, std::size_t{h->capacity} * 2);
    const std::size_t each = isArray() ? sizeof(Value) : sizeof(Member);
    checkedSize(capacity);
    auto* grown = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + capacity * each));
    if (grown == nullptr) throw std::bad_alloc();
    grown->capacity = static_cast<std::uint32_t>(capacity);
    elems_ = reinterpret_cast<Value*>(grown + 1);
    return;
  }
  // An empty container, or the top of a document: its parts move to an owned block, which keeps
  // the document's arena for the parts that still lie there.
  assert(size_ == 0 || (flags_ & kDocument) != 0);
  const std::size_t capacity = std::max<std::size_t>(want, 4);
  const std::size_t each = isArray() ? sizeof(Value) : sizeof(Member);
  void* block = isArray() ? static_cast<void*>(newBlock<Value>(capacity)) : static_cast<void*>(newBlock<Member>(capacity));
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  if (size_ != 0) {
    std::memcpy(block, elems_, size_ * each);
    h->arena = ValueAccess::header(*this)->arena;
  }
  elems_ = static_cast<Value*>(block);
  flags_ = kOwned;
}

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->asBool() != y->asBool()) return false;
        break;
      case Kind::Number:
        if (x->asNumber() != y->asNumber()) return false;
        break;
      case Kind::String:
        if (x->asString() != y->asString()) return false;
        break;
      case Kind::Array: {
        const auto xa = x->asArray();
        const auto ya = y->asArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const auto xo = x->asObject();
        const auto yo = y->asObject();
        if (xo.size() != yo.size()) return false;
        for (std::size_t i = 0; i < xo.size(); ++i) {
          if (xo[i].key.view() != yo[i].key.view()) return false;
          work.emplace_back(&xo[i].value, &yo[i].value);
        }
        break;
      }
    }
  }
  return true;
}

const Value* Value::find(std::string_view key) const {
  assert(kind_ == Kind::Object);
  const std::span<const Member> o = asObject();
  auto it = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.key.view() < k; });
  if (it != o.end() && it->key.view() == key) return &it->value;
  return nullptr;
}

Value& Value::set(std::string_view keyText, Value v) {
  assert(kind_ == Kind::Object);
  // Copied first: the key may be one of this object's own, whose block may move below.
  Key k(keyText);
  const std::string_view key = k.view();
  makeMutable(1);
  Member* const begin = members_;
  Member* const end = members_ + size_;
  Member* it = std::lower_bound(begin, end, key, [](const Member& m, std::string_view x) { return m.key.view() < x; });
  if (it != end && it->key.view() == key) {
    it->value = std::move(v);
    return it->value;
  }
  std::memmove(static_cast<void*>(it + 1), static_cast<const void*>(it), static_cast<std::size_t>(end - it) * sizeof(Member));
  new (it) Member{std::move(k), std::move(v)};
  ++size_;
  return it->value;
}

Value& Value::push(Value v) {
  assert(kind_ == Kind::Array);
  makeMutable(1);
  Value* slot = new (&elems_[size_]) Value(std::move(v));
  ++size_;
  return *slot;
}

}  // namespace mcpbridge::json
