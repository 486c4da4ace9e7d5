// The JSON value: copying, comparing and destroying with explicit work lists instead of
// recursion, so a tree nested 10000 deep costs heap, not stack; and the member order of objects.
#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace {

bool isDeep(const Value& v) noexcept {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

bool keyLess(const Value::Member& a, const Value::Member& b) noexcept { return a.first < b.first; }

}  // namespace

namespace detail {

void normalizeObject(Value::Object& o) {
  bool ordered = true;
  for (std::size_t i = 1; i < o.size(); ++i) {
    if (!(o[i - 1].first < o[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  // A stable sort keeps repeated keys in input order, so the last of each run is the one that
  // was written last.
  if (o.size() <= 16) {
    for (std::size_t i = 1; i < o.size(); ++i) {
      for (std::size_t j = i; j > 0 && o[j].first < o[j - 1].first; --j) std::swap(o[j], o[j - 1]);
    }
  } else {
    std::stable_sort(o.begin(), o.end(), keyLess);
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (w > 0 && o[w - 1].first == o[i].first) {
      o[w - 1].second = std::move(o[i].second);
    } else {
      if (w != i) o[w] = std::move(o[i]);
      ++w;
    }
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(w), o.end());
}

}  // namespace detail

Value::Value(Object o) : o_(std::move(o)), kind_(Kind::Object) {
  try {
    detail::normalizeObject(o_);
  } catch (...) {
    destroy();
    throw;
  }
}

Value::Value(const Value& other) : kind_(Kind::Null) {
  try {
    copyFrom(other);
  } catch (...) {
    destroy();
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

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (isContainer()) {
    // `other` may be part of this tree: take it out before the tree goes.
    Value taken(std::move(other));
    destroy();
    moveFrom(taken);
  } else {
    destroy();
    moveFrom(other);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array:
    case Kind::Object: destroyContainer(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::destroyContainer() noexcept {
  // Depth first with an explicit stack: a container's storage goes only once each of its
  // non-empty child containers has gone and left a null behind, so no destructor ever meets
  // more than leaves and nulls, and nothing is moved.
  struct Frame {
    Value* v;
    std::size_t next;  // the child to look at next
  };
  detail::InlineStack<Frame> stack;
  stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    Value& v = *f.v;
    Value* deep = nullptr;
    if (v.kind_ == Kind::Array) {
      while (deep == nullptr && f.next < v.a_.size()) {
        Value& c = v.a_[f.next++];
        if (isDeep(c)) deep = &c;
      }
    } else {
      while (deep == nullptr && f.next < v.o_.size()) {
        Value& c = v.o_[f.next++].second;
        if (isDeep(c)) deep = &c;
      }
    }
    if (deep != nullptr) {
      stack.push_back({deep, 0});  // `f` is not used after this
      continue;
    }
    if (v.kind_ == Kind::Array) {
      v.a_.~Array();
    } else {
      v.o_.~Object();
    }
    v.kind_ = Kind::Null;
    stack.pop_back();
  }
}

void Value::copyFrom(const Value& src) {
  auto shallow = [](Value& d, const Value& s) {
    switch (s.kind_) {
      case Kind::Null: break;
      case Kind::Bool: d.b_ = s.b_; break;
      case Kind::Number: d.n_ = s.n_; break;
      case Kind::String:
        new (&d.s_) std::string(s.s_);
        d.textChecked_ = s.textChecked_;
        break;
      case Kind::Array: new (&d.a_) Array(); break;
      case Kind::Object: new (&d.o_) Object(); break;
    }
    d.kind_ = s.kind_;
    d.sizeHint_ = s.sizeHint_;
  };
  shallow(*this, src);
  if (!src.isContainer()) return;
  struct Job {
    const Value* src;
    Value* dst;
  };
  std::vector<Job> jobs{{&src, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    // Each container is sized once, so the addresses of its elements stay put for later jobs.
    if (job.src->kind_ == Kind::Array) {
      const Array& s = job.src->a_;
      Array& d = job.dst->a_;
      d.resize(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        shallow(d[i], s[i]);
        if (isDeep(s[i])) jobs.push_back({&s[i], &d[i]});
      }
    } else {
      const Object& s = job.src->o_;
      Object& d = job.dst->o_;
      d.reserve(s.size());
      for (const Member& m : s) {
        d.emplace_back(std::piecewise_construct, std::forward_as_tuple(m.first), std::forward_as_tuple());
        shallow(d.back().second, m.second);
        if (isDeep(m.second)) jobs.push_back({&m.second, &d.back().second});
      }
    }
  }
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
        const auto& xa = x->asArray();
        const auto& ya = y->asArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const auto& xo = x->asObject();
        const auto& yo = y->asObject();
        if (xo.size() != yo.size()) return false;
        for (std::size_t i = 0; i < xo.size(); ++i) {
          if (xo[i].first != yo[i].first) return false;
          work.emplace_back(&xo[i].second, &yo[i].second);
        }
        break;
      }
    }
  }
  return true;
}

const Value* Value::find(std::string_view key) const {
  assert(kind_ == Kind::Object);
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it != o_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  assert(kind_ == Kind::Object);
  sizeHint_ = 0;
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != o_.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  it = o_.emplace(it, std::move(key), std::move(v));
  return it->second;
}

}  // namespace mcpbridge::json
