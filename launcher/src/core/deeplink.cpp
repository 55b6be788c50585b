/*
 * Turns a deep link into one line of JSON and writes it to the app's TCP port. ForwardOnce runs
 * the whole path: it checks the scheme, lets RenderDeeplink fill the configured templates from the
 * parsed link, wraps the result in a message, encodes it and sends it under a one-second limit.
 * The probe and wait functions use the same dialling but send no data; they answer whether the app
 * is listening yet. The functions keep no state between calls apart from one constant pattern, so
 * a failure at a step simply returns to the caller.
 */
#include "launcher/src/core/deeplink.h"

#include <regex>
#include <thread>

#include "base/json.h"
#include "platform/net/net.h"

namespace launcher {

namespace {

// Escapes a decoded path or fragment back for the written-out form.
std::string Escape(std::string_view s, std::string_view keep) {
  // Bytes outside the unreserved set and `keep` become % and two hex digits, so a blank gives %20.
  // The loop variable is unsigned because isalnum is undefined for negative values and the hex
  // form needs 0 to 255.
  std::string o;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-._~").find(char(ch)) != std::string_view::npos ||
        keep.find(char(ch)) != std::string_view::npos) {
      o += char(ch);
    } else {
      o += fmt::format("%{:02X}", ch);
    }
  }
  return o;
}

std::string Full(const base::URL& u) {
  std::string s = u.scheme + ":";
  // An opaque link has no host or path to write, so the scheme is followed directly by the opaque
  // text.
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    if (!u.host.empty() || !u.user.empty()) s += "//" + (u.user.empty() ? "" : u.user + "@") + u.host;
    // "?" is not kept in a path, since a bare one would start the query; the fragment below may
    // keep it. The raw query was never decoded, so it is appended as it is.
    s += Escape(u.path, "/!$&'()*+,;=:@");
  }
  if (!u.rawQuery.empty()) s += "?" + u.rawQuery;
  if (!u.fragment.empty()) s += "#" + Escape(u.fragment, "/?!$&'()*+,;=:@");
  return s;
}

std::string JsonString(std::string_view s) { return base::JsonCompact(base::Json(std::string(s))); }

std::string QueryAllJSON(const TemplateData& d, const std::string& key) {
  auto it = d.QueryAll.find(key);
  // A key the link lacks gives null, which stays valid JSON and can be told apart from a list.
  if (it == d.QueryAll.end()) return "null";
  return base::JsonCompact(base::Json(it->second));
}

// Copies the template and replaces placeholders such as {{host}} or {{query.token}}. Matches are
// found in the template alone, so a value that itself contains {{...}} is not expanded. Names must
// be lower-case: {{Host}} does not match and stays as text, while an unknown {{nope}} matches and
// becomes empty.
std::string Render(std::string_view tmpl, const TemplateData& d, bool json) {
  static const std::regex re(R"(\{\{\s*([a-z_]+)(?:\.([a-zA-Z0-9_\-]+))?\s*\}\})");
  std::string out;
  std::string t(tmpl);
  auto begin = std::sregex_iterator(t.begin(), t.end(), re);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(t, last, size_t(m.position(0)) - last);
    last = size_t(m.position(0) + m.length(0));
    std::string name = m[1].str(), key = m[2].matched ? m[2].str() : "";
    // In JSON mode a value brings its own quotes and escapes, so the template must write
    // {"h":{{host}}} without quotes around the placeholder.
    auto val = [&](const std::string& v) { out += json ? JsonString(v) : v; };
    if (name == "full") val(d.Full);
    else if (name == "scheme") val(d.Scheme);
    else if (name == "host") val(d.Host);
    else if (name == "path") val(d.Path);
    else if (name == "fragment") val(d.Fragment);
    else if (name == "query") {
      auto q = key.empty() ? d.Query.end() : d.Query.find(key);
      val(q == d.Query.end() ? "" : q->second);
    } else if (name == "query_all") {
      // Already JSON in both modes, so it bypasses val; quoting it again would turn the list into
      // a string.
      out += key.empty() ? "[]" : QueryAllJSON(d, key);
    } else {
      val("");
    }
  }
  out.append(t, last);
  return out;
}

}  // namespace

TemplateData BuildTemplateData(const base::URL& u) {
  TemplateData d;
  d.Full = Full(u);
  d.Scheme = base::ToLower(u.scheme);
  d.Host = u.host;
  // The path is escaped again while the fragment stays decoded: /a%20b#f%21 gives /a%20b and f!.
  d.Path = Escape(u.path, "/!$&'()*+,;=:@");
  d.Fragment = u.fragment;
  for (auto& [k, v] : u.Query()) {
    // try_emplace keeps the first value of a repeated key and the list keeps them all: k=1&k=2
    // gives "1" and ["1","2"].
    d.Query.try_emplace(k, v);
    d.QueryAll[k].push_back(v);
  }
  return d;
}

base::Result<MappedDeeplink> RenderDeeplink(const DeeplinkRule& rule, std::string_view raw) {
  std::string mode = base::ToLower(base::TrimSpace(rule.Mode));
  MappedDeeplink m;
  // Decided before parsing, so a link that cannot be parsed still passes through unchanged in raw
  // mode.
  if (mode != "args_template" && mode != "json_template") {
    m.Mode = "raw_url";
    m.URL = std::string(raw);
    return m;
  }
  auto u = base::ParseURL(raw);
  if (!u) return base::Failf("deeplink: cannot parse {}", base::Quote(raw));
  TemplateData d = BuildTemplateData(*u);
  if (mode == "args_template") {
    m.Mode = "args";
    for (const auto& t : rule.ArgsTemplate) m.Args.push_back(Render(t, d, false));
  } else {
    m.Mode = "json";
    m.JSON = Render(rule.JSONTemplate, d, true);
  }
  return m;
}

DeeplinkMessage BuildDeeplinkMessage(std::string_view raw, const MappedDeeplink& m, std::string_view from, bool withTime) {
  DeeplinkMessage msg;
  msg.URL = std::string(raw);
  if (!m.Empty()) msg.Mapped = m;
  msg.From = std::string(base::TrimSpace(from));
  // Without the time, At keeps its default value, yet EncodeNDJSON still writes the "at" key.
  if (withTime) msg.At = base::Now();
  return msg;
}

base::Result<std::string> EncodeNDJSON(const DeeplinkMessage& m) {
  base::Json j;
  j["type"] = m.Type;
  j["url"] = m.URL;
  if (m.Mapped) {
    base::Json mj = base::Json::object();
    if (!m.Mapped->Mode.empty()) mj["mode"] = m.Mapped->Mode;
    if (!m.Mapped->Args.empty()) mj["args"] = m.Mapped->Args;
    if (!m.Mapped->JSON.empty()) mj["json"] = m.Mapped->JSON;
    if (!m.Mapped->URL.empty()) mj["url"] = m.Mapped->URL;
    j["mapped"] = mj;
  }
  if (!m.From.empty()) j["from"] = m.From;
  j["at"] = base::FormatRFC3339(m.At, true);
  std::string s = base::JsonCompact(j);
  // The line feed marks the end of a message, so one inside the JSON would split it in two for the
  // reader.
  if (s.find_first_of("\r\n") != std::string::npos) return base::Fail("ipc: JSON contains newline");
  return s + "\n";
}

base::Status SendLineTCP(const base::Context& ctx, const std::string& addr, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  auto c = net::DialTCP(ctx, addr);
  if (!c) return base::Fail(c.error());
  if (auto d = ctx.Deadline()) (*c)->SetDeadline(*d);
  // The result is held until after the close, so the connection is closed even when the write
  // failed.
  auto w = (*c)->Write(line);
  (void)(*c)->Close();  // nothing is read back; a close failure changes nothing the app saw
  if (!w) return base::Fail(w.error());
  return {};
}

bool IsTCPListening(const std::string& addr, std::chrono::milliseconds limit) {
  auto c = net::DialTCP(addr, limit);
  if (!c) return false;
  (void)(*c)->Close();  // a probe only: the connection was made, that is the answer
  return true;
}

base::Result<bool> WaitForTCPUnless(const base::Context& ctx, const std::string& addr,
                                    std::chrono::milliseconds interval, const std::function<bool()>& giveUp) {
  // A zero or negative interval would retry without a pause, so it becomes 100 ms.
  if (interval <= std::chrono::milliseconds(0)) interval = std::chrono::milliseconds(100);
  for (;;) {
    if (auto c = net::DialTCP(ctx, addr)) {
      (void)(*c)->Close();  // a probe only
      return true;
    }
    // Asked only after a failed attempt, so an app that is already listening wins over giving up.
    // An empty function is allowed and means wait until the context ends.
    if (giveUp && giveUp()) return false;
    base::Waiter w;
    // Registering before the Done check closes the gap in which a cancellation could go unnoticed
    // until the interval ran out. The callback refers to the local waiter, so it is removed before
    // the waiter goes out of scope.
    uint64_t id = ctx.OnDone([&w] { w.Notify(); });
    if (!ctx.Done()) w.WaitUntil(base::Clock::now() + interval);
    ctx.RemoveOnDone(id);
    if (auto e = ctx.Err()) return base::Fail(*e);
  }
}

base::Status WaitForTCP(const base::Context& ctx, const std::string& addr, std::chrono::milliseconds interval) {
  auto r = WaitForTCPUnless(ctx, addr, interval, nullptr);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status ForwardOnce(const std::string& addr, const Config& cfg, std::string_view raw) {
  // The colon belongs to the comparison, so a longer scheme that merely begins with the configured
  // one does not match. Both sides are lower-cased because schemes ignore case.
  std::string prefix = base::ToLower(cfg.URLScheme) + ":";
  if (!base::ToLower(raw).starts_with(prefix))
    return base::Failf("deeplink scheme mismatch: {} not handled by {}", base::Quote(raw), base::Quote(cfg.URLScheme));
  auto m = RenderDeeplink(cfg.DeeplinkToArgs, raw);
  if (!m) return base::Fail(m.error());
  auto line = EncodeNDJSON(BuildDeeplinkMessage(raw, *m, "launcher", true));
  if (!line) return base::Fail(line.error());
  // One deadline covers both connecting and writing.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto st = SendLineTCP(ctx, addr, *line);
  cancel();
  return st;
}

}  // namespace launcher
