// Pieces the HTTP/1.1, HTTP/2, WebSocket and proxy code share; not public.
#pragma once

#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/http.h"

namespace http::internal {

std::string HTTPDate();
// Fills path and raw_query from a request target; false on a bad escape.
bool SplitTarget(std::string_view target, Request* r);

// Serves an HTTP/2 connection (ALPN "h2") until it ends.
// Reports a handler that threw, with what it threw when that is known.
void ReportHandlerFault(const ServerOptions& o, const Request& r, std::exception_ptr e);

void ServeH2(const net::ConnPtr& c, const std::optional<net::TLSState>& tls, Handler& h, const ServerOptions& o);

// A Conn that hands out `prefix` before reading from `inner`. It keeps
// `hold` until it is closed or dropped.
net::ConnPtr PrefixConn(net::ConnPtr inner, std::string prefix, std::shared_ptr<void> hold = nullptr);

// Copies src to dst until src ends or either fails; returns bytes copied.
base::Result<uint64_t> Copy(net::Conn& dst, net::Conn& src);

// A Conn as a Beast synchronous stream. The last error from the Conn is kept,
// so a timeout can be told apart from the peer going away.
class BeastStream {
 public:
  explicit BeastStream(net::Conn& c) : c_(&c) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        last_ = n.error();
        ec = net::IsTimeout(n.error()) ? make_error_code(boost::asio::error::timed_out)
                                       : make_error_code(boost::asio::error::connection_reset);
        return 0;
      }
      if (*n == 0) ec = make_error_code(boost::asio::error::eof);
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& bufs, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      if (!n) {
        last_ = n.error();
        ec = make_error_code(boost::asio::error::connection_reset);
        return total;
      }
      total += *n;
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  const std::optional<base::Error>& last_error() const { return last_; }

 private:
  net::Conn* c_;
  std::optional<base::Error> last_;
};

}  // namespace http::internal
