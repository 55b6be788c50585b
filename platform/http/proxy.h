// A reverse proxy handler: forwards each request to one http:// or https://
// target and streams both bodies through without holding them, with
// X-Forwarded-For/-Proto/-Host added, hop-by-hop header fields dropped and
// WebSocket upgrades passed through.
#pragma once

#include <chrono>
#include <functional>

#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace http {

struct ProxyOptions {
  // Answers when the target cannot be reached or fails before its answer
  // started; the default writes status 502 with an empty body.
  std::function<void(ResponseWriter&, Request&, const base::Error&)> on_error;
  // For https:// targets: trust and ALPN ("http/1.1" is always what is spoken);
  // the server name comes from the target.
  net::TLSClientConfig tls;
  std::chrono::milliseconds dial_timeout{10000};
  // Connects to the target in place of a TCP dial (bounded by dial_timeout
  // through `ctx`); the request is the one being forwarded.
  std::function<base::Result<net::ConnPtr>(const base::Context& ctx, Request& r)> dial;
  // Bounds each wait on the target once connected (0 = none).
  std::chrono::milliseconds io_timeout{0};
};

// `target` is "http://host:port[/base]" or "https://host:port[/base]"; the
// request's path is appended to the base, its query kept, its Host passed on.
base::Result<HandlerPtr> NewReverseProxy(std::string_view target, ProxyOptions o = {});

}  // namespace http
