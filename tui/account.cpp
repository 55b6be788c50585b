// What the node says about this identity's domain and its payment, and what
// an identity that cannot host yet must do: the node record page, the pay
// page (the link also as a QR code) and the sign-up page. The node is asked
// on a task of the framework, never on the interface's thread; its answers
// land through MeMsg and PayInfoMsg.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "tui/model.h"
#include "ui/qr/qr.h"

namespace tui {
namespace {

// If hi falls below lo, lo wins, because the outer max is applied last. The scroll callers pass an
// upper bound of at least 0, so they get an offset inside the list.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// The one spelling under which pay answers are stored and looked up: " Example.COM" becomes
// "example.com". PayFor does not normalise, so its callers must pass a key already in this form.
std::string payKey(std::string_view domain) { return base::ToLower(base::TrimSpace(domain)); }

// Formats in UTC whatever the terminal's time zone. The short form without a year is for event
// rows; 86400 gives "01-02 00:00" there and "1970-01-02 00:00" with the year.
std::string utcMinute(int64_t secs, bool withYear) {
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (withYear)
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Uses the local time zone, unlike utcMinute, so the same second can fall on different dates:
// 86400 is 1970-01-02 in UTC but still 1970-01-01 west of it.
std::string localDate(int64_t secs) {
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Nested values are written compactly with their keys in ascending order.
std::string compactSorted(const base::Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string b = "{";
    for (size_t i = 0; i < keys.size(); i++) {
      if (i > 0) b += ",";
      // The key goes through the JSON writer as well, so quotes and control characters in it come
      // out escaped.
      b += base::Json(keys[i]).dump() + ":" + compactSorted(v.at(keys[i]));
    }
    return b + "}";
  }
  if (v.is_array()) {
    std::string b = "[";
    for (size_t i = 0; i < v.size(); i++) b += (i > 0 ? "," : "") + compactSorted(v[i]);
    return b + "]";
  }
  if (v.is_number()) {
    double x = v.get<double>();
    // The bound stays below 2^63, about 9.22e18, so the cast cannot overflow. Whole numbers lose
    // their fraction and exponent (1e3 prints as 1000). Values pass through a double, so integers
    // beyond 2^53 may be rounded.
    if (std::trunc(x) == x && std::abs(x) < 9.2e18) return fmt::format("{}", int64_t(x));
    return fmt::format("{}", x);  // shortest digits, plain notation for everyday magnitudes
  }
  return v.dump();
}

// Turns one value into the text of its row. k is the row's label, not always the JSON key:
// wireguard fields arrive as "wg rx" and the like, and the label alone selects bytes, time or
// duration. Top-level strings lose their quotes, while strings inside lists and objects keep them
// through compactSorted.
std::string meValue(const std::string& k, const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    double x = v.get<double>();
    if (k == "rx" || k == "tx" || k == "wg rx" || k == "wg tx") return HumanBytes(int64_t(x));
    // Zero or a negative number means no time is known and gives a dash instead of a date in 1970.
    if (k == "paid_at" || k == "expires_at" || k == "last_registration_ts")
      return x > 0 ? utcMinute(int64_t(x), true) + " UTC" : "—";
    if (k == "grace_seconds" || k == "wg handshake_age")
      return base::FormatDuration(std::chrono::seconds(int64_t(x)));
    // The range test must come before the cast, which is undefined for a double outside int64_t.
    // So 1e3 prints as 1000, while 1e20 falls through to ShortestG and prints as 1e+20.
    if (std::trunc(x) == x && x >= -9.223372036854775e18 && x < 9.223372036854775e18)
      return fmt::format("{}", int64_t(x));
    return ShortestG(x);
  }
  return compactSorted(v);
}

}  // namespace

std::string ShortestG(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  std::string e;
  // p counts digits after the point, so p = 16 already gives 17 significant digits, enough for a
  // finite double to read back unchanged. 4.5 fails at p = 0 and stops at p = 1 with "4.5e+00".
  for (int p = 0; p <= 17; p++) {
    e = fmt::format("{:.{}e}", x, p);
    if (std::strtod(e.c_str(), nullptr) == x) break;
  }
  // e is "[-]d[.ddd]e±XX": the shortest digits and the exponent.
  bool neg = e[0] == '-';
  size_t ePos = e.find('e');
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < ePos; i++)
    if (e[i] != '.') digits += e[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = std::atoi(e.c_str() + ePos + 1);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // The point lies before the first digit. For 0.0001 the digits are "1" and exp is -4, so three
    // zeros go between the point and the 1.
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    // No fraction is left, so zeros fill up to the units place: 100 has the digits "1" and exp 2,
    // and gets two zeros.
    out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return out;
}

// Works on the raw text instead of writing out the parsed value, so key order and number spelling
// survive: 1e3 stays 1e3. Returns nothing when the text does not parse; MeUpdate then copies the
// raw answer.
std::optional<std::string> ReindentJSON(std::string_view raw) {
  // The text must be one JSON value; the walk below then only moves blanks.
  auto j = base::ParseJson(raw);
  // The walk does not check structure itself. It needs balanced brackets, since a negative depth
  // would turn into a huge blank count in newline.
  if (!j) return std::nullopt;
  std::string out;
  int depth = 0;
  auto newline = [&] { out += "\n" + std::string(size_t(2 * depth), ' '); };
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    // Strings are copied whole, so braces, commas and blanks inside them are not taken for
    // structure. A backslash skips two characters, which keeps an escaped quote from ending the
    // string.
    if (c == '"') {
      size_t k = i + 1;
      while (k < raw.size() && raw[k] != '"') k += raw[k] == '\\' ? 2 : 1;
      out.append(raw.substr(i, k - i + 1));
      i = k;
    } else if (c == '{' || c == '[') {
      // An empty object or list stays on one line.
      size_t k = i + 1;
      while (k < raw.size() && (raw[k] == ' ' || raw[k] == '\t' || raw[k] == '\n' || raw[k] == '\r')) k++;
      if (k < raw.size() && (raw[k] == '}' || raw[k] == ']')) {
        out += c;
        out += raw[k];
        i = k;
        continue;
      }
      out += c;
      depth++;
      newline();
    } else if (c == '}' || c == ']') {
      depth--;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the rows in display order: the fixed keys, other keys sorted by name, the wireguard
// fields, then the events. Nulls are left out. An empty key marks a row without a label, used for
// events and for an answer that is not an object, which comes back whole as one row.
std::vector<std::pair<std::string, std::string>> MeRows(std::string_view raw) {
  static const char* fixed[] = {"domain",      "node",       "region",        "status",     "routable",
                                "expires_at",  "grace_seconds", "price",     "paid_at",    "paid_count",
                                "pay_url",     "relay_port", "backend_ip",    "throttle_ip", "auth",
                                "client_version", "last_registration_ts", "wg_pubkey", "id_pubkey", "retention",
                                "abuse"};
  std::vector<std::pair<std::string, std::string>> rows;
  auto j = base::ParseJson(raw);
  if (!j) return {{"", std::string(raw)}};
  if (j->is_null()) return rows;  // the literal null holds no keys
  if (!j->is_object()) return {{"", std::string(raw)}};
  const base::Json& o = *j;
  std::vector<std::string> seen(std::begin(fixed), std::end(fixed));
  // These two have their own sections below. Listing them as seen keeps them out of the sorted
  // rest, so one with an unexpected type, such as "wireguard": 5, gives no row at all.
  seen.push_back("wireguard");
  seen.push_back("events");
  for (const char* k : fixed) {
    auto it = o.find(k);
    if (it != o.end() && !it->is_null()) rows.emplace_back(k, meValue(k, *it));
  }
  std::vector<std::string> others;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (std::find(seen.begin(), seen.end(), it.key()) == seen.end() && !it->is_null()) others.push_back(it.key());
  std::sort(others.begin(), others.end());
  for (const auto& k : others) rows.emplace_back(k, meValue(k, o.at(k)));
  if (auto wg = o.find("wireguard"); wg != o.end() && wg->is_object()) {
    for (const char* sub : {"handshake_age", "rx", "tx", "endpoint"}) {
      auto it = wg->find(sub);
      if (it == wg->end() || it->is_null()) continue;
      std::string k = std::string("wg ") + sub;
      rows.emplace_back(k, meValue(k, *it));
    }
  }
  if (auto ev = o.find("events"); ev != o.end() && ev->is_array()) {
    rows.emplace_back("events", std::to_string(ev->size()));
    // The count above covers the whole list, but only the last ten entries follow. With 13 events,
    // from is 3 and entries 3 to 12 are shown in the node's order.
    size_t from = ev->size() > 10 ? ev->size() - 10 : 0;
    for (size_t i = from; i < ev->size(); i++) {
      const base::Json& e = (*ev)[i];
      // An entry that is not an object, or lacks a usable field, still gets its row: the time
      // falls back to "01-01 00:00" and the text to nothing.
      int64_t ts = 0;
      std::string what;
      if (e.is_object()) {
        if (auto t = e.find("ts"); t != e.end() && t->is_number()) ts = int64_t(t->get<double>());
        if (auto w = e.find("ev"); w != e.end() && w->is_string()) what = w->get<std::string>();
      }
      rows.emplace_back("", utcMinute(ts, false) + "  " + what);
    }
  }
  return rows;
}

term::Cmd Model::CopyOrShow(const std::string& text) {
  if (ClipboardWrite(text)) return {};
  return EnterCopyView(text);
}

// ---- the node record page ----

term::Cmd Model::OpenMe(const std::string& domain) {
  // Opening starts from a blank state, which drops the previous record and its scroll offset.
  // me.domain must be set before an answer lands, because OnMe compares against it.
  NavFrame f = Frame(screenMe);
  f.domain = domain;
  PushFrame(std::move(f));
  me = MeState{};
  me.domain = domain;
  return FetchMeCmd(domain);
}

term::Cmd Model::FetchMeCmd(const std::string& domain) const {
  // The task owns copies of everything it reads.
  return term::Func([domain, id = id, limit = meLimit]() -> term::Msg {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    // id may be null here; the query then ends in a "no identity" error, which the page shows like
    // any other failure.
    auto r = wg::FetchMe(ctx, domain, id.get());
    cancel();
    if (!r) return MeMsg{domain, "", r.error()};
    return MeMsg{domain, *r, std::nullopt};
  });
}

void Model::OnMe(const MeMsg& m) {
  // An answer for a domain asked about before the last opening is stale.
  if (m.domain != me.domain) return;
  me.raw = m.raw;
  me.err = m.err;
  // Set for failures too: loaded means an answer has landed, not that it was good. Code that needs
  // the record must check err as well.
  me.loaded = true;
}

// Returns the whole page before scrolling; MeUpdate counts these lines to find the last offset.
// Text from the node passes through term::Safe before it is styled.
std::vector<std::string> Model::MeLines() const {
  std::string head = "  " + th.Label.Render("domain   ") + th.Value.Render(term::Safe(me.domain));
  if (!me.loaded) return {head + "   " + th.Dim.Render("…")};
  if (me.err) return {head, "  " + th.Label.Render(std::string(9, ' ')) + th.Error.Render(term::Safe(me.err->Text()))};
  std::vector<std::string> lines;
  for (const auto& [k, v] : MeRows(me.raw)) {
    if (k.empty()) {
      lines.push_back("  " + th.Label.Render(std::string(20, ' ')) + " " + th.Dim.Render(term::Safe(v)));
    } else {
      std::string key = term::Safe(k);
      if (key.size() < 20) key += std::string(20 - key.size(), ' ');
      lines.push_back("  " + th.Label.Render(key) + " " + th.Value.Render(term::Safe(v)));
    }
  }
  return lines;
}

std::string Model::ViewMe() const {
  auto lines = MeLines();
  int vh = MeViewportH();
  // Clamped again when drawing, because a refresh keeps me.scroll and the new answer may have
  // fewer lines than the old one.
  int first = clampInt(me.scroll, 0, std::max(int(lines.size()) - vh, 0));
  return ClipWithScrollbar(lines, first, vh, width, false, false, th.Hint, th.Dim);
}

term::Cmd Model::MeUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  int vh = MeViewportH();
  int mx = std::max(int(MeLines().size()) - vh, 0);
  if (key == "q" || key == "esc") {
    PopFrame();
    return {};
  }
  if (key == "r") {
    // Hides the old record behind "…" until the new answer lands, and disables copying meanwhile.
    // The pay page differs: its refresh leaves the old answer on screen.
    me.loaded = false;
    return FetchMeCmd(me.domain);
  }
  if (key == "y") {
    if (!me.loaded || me.err) return {};
    return CopyOrShow(ReindentJSON(me.raw).value_or(me.raw));
  }
  int s = me.scroll;
  if (key == "j" || key == "down") s++;
  else if (key == "k" || key == "up") s--;
  else if (key == "pgdown") s += vh;
  else if (key == "pgup") s -= vh;
  else if (key == "home") s = 0;
  else if (key == "end") s = mx;
  else return {};
  // The steps above may overshoot either end; this brings them back. With 9 lines and a view of 8,
  // mx is 1, so "pgdown" from 0 lands on 1.
  me.scroll = clampInt(s, 0, mx);
  return {};
}

std::vector<FooterItem> Model::MeFooter() const {
  std::vector<FooterItem> items = {{"esc", "back", "back"}, {"↑↓", "scroll", ""}};
  if (me.loaded && !me.err) items.push_back({"y", "copy json", ""});
  items.push_back({"r", "refresh", ""});
  return items;
}

// ---- the pay page ----

const PayState& Model::PayFor(const std::string& key) const {
  // Stands in for domains not asked about yet, so a lookup adds nothing to the map. It is static
  // because the function returns a reference.
  static const PayState none;
  auto it = pay.find(key);
  return it == pay.end() ? none : it->second;
}

term::Cmd Model::OpenPay(std::string_view domain) {
  std::string key = payKey(domain);
  NavFrame f = Frame(screenPay);
  f.domain = key;
  PushFrame(std::move(f));
  const PayState& s = PayFor(key);
  // A good answer is kept for the session; a failed one is asked again.
  if (!s.loaded || s.err) return FetchPayCmd(key);
  return {};
}

term::Cmd Model::FetchPayCmd(const std::string& key) const {
  return term::Func([key, limit = payLimit]() -> term::Msg {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto r = wg::FetchPayInfo(ctx, key);
    cancel();
    if (!r) return PayInfoMsg{key, {}, r.error()};
    return PayInfoMsg{key, *r, std::nullopt};
  });
}

// Stored by domain whichever page is on top, so an answer that arrives after the page was left is
// still there at the next opening. It replaces the whole entry: a failed refresh also drops the
// earlier link and price.
void Model::OnPayInfo(const PayInfoMsg& m) { pay[m.domain] = PayState{m.info, m.err, true}; }

// Draws the link as half-block rows, or returns an empty string if it does not fit. used is the
// line count ViewPay has reserved above the code. Level M is tried first for its stronger error
// correction; L can need fewer modules for a long link.
std::string Model::PayQR(const std::string& link, int used) const {
  if (link.empty() || width == 0) return "";
  for (qr::Level level : {qr::M, qr::L}) {
    auto code = qr::Encode(link, level);
    if (!code) return "";  // too long for any version at this level, so at L too
    auto rows = code->HalfBlocks(2);
    // For a 40-byte link the code has 29 modules and 17 rows, border included. Without a status
    // row used is 5, so a height of 28 just fits: 28 - 5 - 5 = 18 = 17 + 1. The width needed is 29
    // + 6 = 35: two border cells on each side and the indent of two.
    if (height - used - 5 >= int(rows.size()) + 1 && width >= code->Size + 6) {
      // Both colours are set, so the contrast a scanner needs does not depend on the terminal's
      // own foreground and background.
      term::Style ink = term::Style(th.R).Foreground("16").Background("231");
      std::string b;
      for (size_t i = 0; i < rows.size(); i++) b += (i > 0 ? "\n" : "") + ("  " + ink.Render(rows[i]));
      return b;
    }
  }
  return "";
}

std::string Model::ViewPay() const {
  const std::string& key = NavTop().domain;
  const PayState& s = PayFor(key);
  std::string b = "  " + th.Label.Render("domain   ") + th.Value.Render(term::Safe(key)) + "\n";
  std::string blank = "  " + th.Label.Render(std::string(9, ' '));
  if (!s.loaded) return b + blank + th.Dim.Render("…") + "\n";
  if (s.err) return b + blank + th.Error.Render(term::Safe(s.err->Text())) + "\n";
  const wg::PayInfo& p = s.info;
  b += "  " + th.Label.Render("price    ") +
       (p.Price.empty() ? th.Dim.Render("—") : th.Value.Render(term::Safe(p.Price))) + "\n";
  b += "  " + th.Label.Render("paid to  ") +
       (p.PaidUntil > 0 ? th.Value.Render(localDate(p.PaidUntil)) : th.Dim.Render("—")) + "\n";
  if (!p.Status.empty() && p.Status != "approved")
    b += "  " + th.Label.Render("status   ") + th.Value.Render(term::Safe(p.Status)) + "\n";
  b += "\n";
  // Must come after the last row above the code, since PayQR decides from this count whether the
  // terminal has room.
  int used = int(std::count(b.begin(), b.end(), '\n')) + 1;
  // The cleaned text is for display only. The QR code and the "y" key use p.PayURL itself.
  std::string link = term::Safe(p.PayURL);
  if (std::string q = PayQR(p.PayURL, used); !q.empty()) b += q + "\n\n";
  if (!link.empty())
    b += "  " + th.Label.Render("link     ") + th.Value.Render(link) + "   " + th.Hint.Render("[y]") +
         th.Dim.Render(" copy") + "\n";
  else
    b += "  " + th.Label.Render("link     ") + th.Dim.Render("none yet") + "\n";
  return b;
}

term::Cmd Model::PayUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  const std::string domain = NavTop().domain;
  if (key == "q" || key == "esc") {
    PopFrame();
    return {};
  }
  if (key == "r") return FetchPayCmd(domain);
  if (key == "y") {
    const PayState& s = PayFor(domain);
    // No check of err is needed: FetchPayCmd sends an empty PayInfo with a failure, so the link is
    // empty then.
    if (s.loaded && !s.info.PayURL.empty()) return CopyOrShow(s.info.PayURL);
  }
  return {};
}

std::vector<FooterItem> Model::PayFooter() const {
  std::vector<FooterItem> items = {{"esc", "back", "back"}};
  const PayState& s = PayFor(NavTop().domain);
  if (s.loaded && !s.info.PayURL.empty()) items.push_back({"y", "copy link", ""});
  items.push_back({"r", "refresh", ""});
  return items;
}

// ---- the sign-up page ----

std::string Model::ViewSignUp() const {
  // While the domain form is open it takes the place of the whole page.
  if (modal.kind == modalDomain) return ViewDomainModal();
  auto row = [&](const char* label, const std::string& rest) { return "  " + th.Label.Render(label) + rest + "\n"; };
  if (!id) return row("identity  ", th.Dim.Render("none") + "   " + th.Hint.Render("[i]") + th.Dim.Render(" create"));
  std::string nick = id->Nickname.empty() ? "—" : term::Safe(id->Nickname);
  std::string b = row("identity  ", th.Value.Render(nick) + "   " + th.Dim.Render("fp ") +
                                        th.Value.Render(identity::ShortKey(id->Ed25519Public)));
  const auto& d = domainSt;
  if (!d.Domain.empty()) {
    std::string domain = term::Safe(d.Domain);
    b += row("domain    ", th.Value.Render(domain) + "   " +
                               th.Dim.Render(d.Published ? "record found, registering…" : "waiting for DNS"));
    b += row("add TXT   ", th.Value.Render(term::Safe(d.RecordName)));
    b += row("value     ", th.Value.Render(term::Safe(d.RecordValue)) + "   " + th.Hint.Render("[c]") +
                               th.Dim.Render(" copy"));
    b += row("add CNAME ", th.Value.Render(domain));
    // Read at draw time: the cluster can be pointed elsewhere by the environment.
    b += row("target    ", th.Value.Render(term::Safe(dnsid::Cluster())));
  } else {
    b += row("domain    ", th.Dim.Render("—") + "   " + th.Hint.Render("[d]") + th.Dim.Render(" set"));
  }
  // The 10 matches the width of the row labels, so error text lines up with the values above it.
  for (const auto& e : RegErrs())
    for (const auto& r : ErrRows(10, e)) b += r + "\n";
  return b;
}

term::Cmd Model::SignUpUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  if (key == "$") {
    // Needs only a domain, not a finished registration, so payment can be made while the DNS
    // record is still awaited.
    if (!domainSt.Domain.empty()) return OpenPay(domainSt.Domain);
  } else if (key == "c") {
    if (!domainSt.RecordValue.empty()) return CopyOrShow(domainSt.RecordValue);
  } else if (key == "d") {
    if (id) return OpenDomainModal();
  } else if (key == "i") {
    // Only hands the request to the app; the page changes once id is set. The test on id keeps a
    // second press from replacing an existing identity.
    if (!id) app->Dispatch(core::CmdCreateIdentity{});
  }
  return {};
}

std::vector<FooterItem> Model::SignUpFooter() const {
  std::vector<FooterItem> items = {{NavHint(), "nav", "nextTab"}, {"q", "restart", "restart"}};
  if (!id) {
    items.push_back({"i", "create identity", "createIdentity"});
    return items;
  }
  items.push_back({"d", "set domain", "setDomain"});
  if (!domainSt.RecordValue.empty()) items.push_back({"c", "copy TXT value", ""});
  if (!domainSt.Domain.empty()) items.push_back({"$", "pay", ""});
  return items;
}

}  // namespace tui
