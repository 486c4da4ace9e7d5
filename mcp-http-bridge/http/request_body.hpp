// The body of a request: a text that grows with the bytes that actually arrive.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <algorithm>
#include <cstdint>
#include <string>

#include "mcp-http-bridge/base/large_block.hpp"

namespace mcpbridge::http {

// Beast's string body reserves what Content-Length claims before a byte has arrived, so one
// header could ask for any amount of memory; this one starts with at most kReserveLimit and
// grows as the body comes in. There is no size limit: a body the process cannot hold ends its
// connection when the memory runs out, not when a header claims it.
struct RequestBody : boost::beast::http::string_body {
  static constexpr std::uint64_t kReserveLimit = 1024 * 1024;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        declared_ = *length;
        body_.reserve(static_cast<std::size_t>(std::min(*length, kReserveLimit)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        if (body_.capacity() - body_.size() < b.size()) grow(b.size());
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    // Room for n more bytes: eight times what has arrived, but never more than the declared
    // length. A large body then grows in few steps, copying about a seventh of itself in all
    // (doubling copies about all of it and touches twice its size in fresh memory), while a header
    // that claims more than is sent still gets room only in proportion to what actually came.
    void grow(std::size_t n) {
      const std::size_t need = body_.size() + n;
      std::size_t room = std::max(need, body_.size() * 8);
      if (declared_ >= need && declared_ < room) room = static_cast<std::size_t>(declared_);
      reserveLarge(body_, room);
      body_.reserve(room);  // the same for a small body
    }

    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

}  // namespace mcpbridge::http
