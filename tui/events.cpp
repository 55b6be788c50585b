// What each core event does to the interface: the mirror of the core's
// state, the log, commands sent back, and frames whose screen no longer fits
// (a console whose session ended, a waiting screen whose join was answered).
#include <algorithm>

#include "channel/invite.h"
#include "identity/identity.h"
#include "tui/model.h"

namespace tui {
namespace {

// Joins several lambdas into one callable for std::visit, which picks the overload by event type.
// The generic lambda at the end of OnEvent's list takes just the types that have no handler of
// their own.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets the lambdas' unnamed types be deduced from the braces at the point of use.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// For these frames idx is a position in channels or joinedSessions, depending on fromKind, so it
// must be renumbered when an entry before it goes. Status screens are left out because their idx
// means something else: an in-flight position while joining, a channel ID after a lost host.
bool isChannelFrame(const NavFrame& f) {
  return f.kind == screenConsole || f.kind == screenShortcuts || f.kind == screenShortcutRun;
}

term::Cmd rejoinClockTick() {
  // Fires once; OnRejoinClock has to ask for the next tick.
  return term::Tick(std::chrono::seconds(1), [](term::Clock::time_point) -> term::Msg { return RejoinClockMsg{}; });
}

}  // namespace

void Model::Log(std::string text, uint16_t chID, std::string domain, std::optional<base::SysTime> at,
                std::string link) {
  // Without a time from the event, the entry gets the current wall clock.
  logs.push_back(LogEntry{at ? *at : wallNow(), std::move(text), chID, std::move(domain), std::move(link)});
}

// Records a join that was sent and not yet answered. The domain is looked up separately from the
// full parse, so an invite that does not parse still gets an entry, without name or channel ID.
// Entries go at the back: waiting screens hold positions in this list, and OnRetryJoin counts on
// the new one being last.
void Model::AddInFlightJoin(const std::string& token, uint16_t localPort) {
  InFlightJoin f;
  f.token = token;
  f.domain = channel::InviteDomain(token);
  if (auto p = channel::ParseInvite(token)) {
    f.channelName = p->ChannelName;
    f.channelID = p->ChannelID;
  }
  f.localPort = localPort;
  inFlightJoin.push_back(std::move(f));
}

term::Cmd Model::RetryAfter(std::chrono::seconds d, RetryJoinMsg m) const {
  // The message is moved into the callback, so it stays valid after the caller's copy is gone.
  return term::Tick(d, [m = std::move(m)](term::Clock::time_point) -> term::Msg { return m; });
}

// Applies one event to the model's mirror and returns the command to run next; an empty one means
// nothing follows.
term::Cmd Model::OnEvent(const core::Event& ev) {
  using namespace core;
  return std::visit(
      overloaded{
          [&](const EvIdentityLoaded& e) -> term::Cmd {
            id = e.Identity;
            // The palette belongs to the identity, so the theme is rebuilt with it. Without an
            // identity the lookup gets an empty name.
            th = theme::NewFor(r, theme::ByName(id ? id->Palette : ""));
            return {};
          },
          [&](const EvIdentityErr& e) -> term::Cmd {
            wgErr = e.Err;
            return {};
          },
          [&](const EvTokenRegistered& e) -> term::Cmd {
            tok = e.Token;
            regErr.reset();
            // The token has a say in which root tabs exist, so the current one may have to change.
            EnsureRootValid();
            return {};
          },
          [&](const EvDomainStatus& e) -> term::Cmd {
            // A new domain makes the old registration meaningless.
            const DomainStatus& st = e.Status;
            // This and the next check need the old domainSt and tok, so they run before the new
            // status is stored. A token for another domain goes together with the tunnel state and
            // listen address that came with it.
            if (st.Domain != domainSt.Domain) regErr.reset();
            if (tok && tok->Domain != st.Domain) {
              tok.reset();
              wgSt = WGStatus::Idle;
              wgErr.reset();
              wgIP.clear();
              listenAddr.clear();
            }
            domainSt = st;
            // Registration clears the error and a failed attempt replaces it. A status with
            // neither leaves the earlier error on display.
            if (st.Registered)
              regErr.reset();
            else if (auto err = AttemptErr(st))
              regErr = err;
            EnsureRootValid();
            return {};
          },
          [&](const EvRegisterErr& e) -> term::Cmd {
            regErr = e.Err;
            return {};
          },
          [&](const EvWGStatus& e) -> term::Cmd {
            wgSt = e.Status;
            wgIP = e.IP;
            wgErr = e.Err;
            return {};
          },
          [&](const EvAutoRejoin&) -> term::Cmd {
            // One interface acts on it: sessions served over SSH only show
            // the joins that the local interface starts.
            if (autoRejoinDone || remote) return {};
            // Set before anything is queued, so a repeated event cannot queue the same joins
            // again. Only history entries still marked active are queued, and the direct call to
            // OnRejoinPace sends the first without waiting for a tick.
            autoRejoinDone = true;
            for (const auto& h : joinHistory)
              if (h.WasActive) rejoinQueue.push_back(h);
            return OnRejoinPace();
          },
          [&](const EvRouterUp&) -> term::Cmd {
            listenAddr = "80,443";
            return {};
          },
          [&](const EvRouterErr& e) -> term::Cmd {
            listenAddr = "err: " + (e.Err ? e.Err->Text() : std::string());
            return {};
          },
          [&](const EvChannelAdded& e) -> term::Cmd {
            channels.push_back(e.Channel);
            if (remote) return {};  // the interface that asked opens it
            // The new channel is last in the list, so the cursor and the console both take that
            // position.
            hostedCursor = int(channels.size()) - 1;
            return DoOpenConsole(fromHosted, hostedCursor);
          },
          [&](const EvChannelRemoved& e) -> term::Cmd {
            auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.ID == e.ID; });
            if (it != channels.end()) {
              // The position must be known before the erase further down, because frames refer to
              // channels by position and not by ID.
              int p = int(it - channels.begin());
              // Every frame that shows the removed channel goes with what is
              // above it; later channels' frames follow their channel down.
              for (size_t j = 1; j < nav.size(); j++) {
                // The search starts at 1, so the root frame is never cut. Resizing to j drops the
                // matching frame too, and the console input is cleared so that half-typed text
                // does not reach another channel.
                if (isChannelFrame(nav[j]) && nav[j].fromKind == fromHosted && nav[j].idx == p) {
                  nav.resize(j);
                  consoleInput.Reset();
                  consoleInput.Blur();
                  break;
                }
              }
              // With channels a, b, c and b removed, p is 1, and a console on c moves from idx 2
              // to 1. Otherwise it would point past the end.
              for (size_t j = 1; j < nav.size(); j++)
                if (isChannelFrame(nav[j]) && nav[j].fromKind == fromHosted && nav[j].idx > p) nav[j].idx--;
              // The stack may just have shrunk, so the breadcrumb cursor is pulled back to its
              // size, or to -1 when only the root is left.
              if (breadcrumbCursor > int(nav.size())) breadcrumbCursor = nav.size() > 1 ? int(nav.size()) : -1;
            }
            std::erase_if(channels, [&](const Channel& c) { return c.ID == e.ID; });
            // Removing the last entry while it is selected moves the cursor up one; an empty list
            // leaves it at 0.
            if (hostedCursor >= int(channels.size()) && hostedCursor > 0) hostedCursor--;
            return {};
          },
          [&](const EvChannelUpdated& e) -> term::Cmd { return replaceChannel(e.Channel); },
          [&](const EvMembersUpdated& e) -> term::Cmd { return replaceChannel(e.Channel); },
          [&](const EvDeeplink& e) -> term::Cmd {
            // The link is logged on every interface, before the remote check and even if no token
            // is found in it.
            Log(e.URL, 0, "", e.At);
            if (remote) return {};  // the local interface joins, once
            std::string token = DeeplinkToken(e.URL, e.Args);
            if (token.empty()) return {};
            // The join is sent with local port 0 and recorded as in flight, so that the answer can
            // be matched by token in onJoined or by domain in onDenied.
            app->Dispatch(CmdJoinChannel{token, 0});
            AddInFlightJoin(token, 0);
            SetRootTab(screenJoin);
            return {};
          },
          [&](const EvLogLine& e) -> term::Cmd {
            Log(e.Text, e.ChannelID, e.Domain, e.At);
            return {};
          },
          [&](const EvJoinRequest& e) -> term::Cmd {
            pendingJoiners.push_back(e);
            std::string name = e.Nickname;
            // A joiner without a nickname is shown by a short form of the public key; if the key
            // does not decode either, the name stays empty.
            if (name.empty()) {
              if (auto key = base::Base64Decode(e.PubKeyB64)) name = identity::ShortKey(*key);
            }
            Log("* " + name + " wants to join", e.ChannelID);
            return {};
          },
          [&](const EvPeerTransport& e) -> term::Cmd {
            // An empty transport means that the peer's entry is removed, so the map holds no blank
            // values.
            if (e.Transport.empty())
              peerTransport.erase(e.PubKeyB64);
            else
              peerTransport[e.PubKeyB64] = e.Transport;
            return {};
          },
          [&](const EvInviteToken& e) -> term::Cmd {
            // The URL form is preferred and the bare token is the fallback. The same string is
            // passed as the entry's link.
            std::string shown = channel::InviteURL(e.Token);
            if (shown.empty()) shown = e.Token;
            Log("invite    " + shown, e.ChannelID, "", std::nullopt, shown);
            return {};
          },
          [&](const EvJoinedChannel& e) -> term::Cmd { return onJoined(e.Session); },
          [&](const EvJoinDenied& e) -> term::Cmd { return onDenied(e); },
          [&](const EvChannelChat& e) -> term::Cmd {
            Log(e.Nickname + ": " + e.Text, e.ChannelID, e.Domain, e.At);
            return {};
          },
          [&](const EvKicked& e) -> term::Cmd { return onSessionEnded(e.Domain, e.ChannelID, statusRemoved); },
          [&](const EvHostDisconnected& e) -> term::Cmd {
            return onSessionEnded(e.Domain, e.ChannelID, statusHostLost);
          },
          [&](const EvChannelDeactivated& e) -> term::Cmd {
            return onSessionEnded(e.Domain, e.ChannelID, statusInactive);
          },
          [&](const EvPublishDone& e) -> term::Cmd {
            Log(e.Err ? "* publish failed: " + e.Err->Text()
                      : "* published: " + std::to_string(e.FileCount) + " file(s) in manifest",
                e.ChannelID);
            return {};
          },
          [&](const EvSyncDone& e) -> term::Cmd {
            Log(e.Err ? "* sync: " + e.Err->Text() : "* sync complete: " + std::to_string(e.FileCount) + " file(s)",
                e.ChannelID, e.Domain);
            return {};
          },
          [&](const EvPublicConfigUpdated& e) -> term::Cmd {
            // The new config is taken over even when saving it failed; the failure is only logged.
            publicCfg = e.Config;
            if (e.Err) Log("* public config save failed: " + e.Err->Text());
            return {};
          },
          [&](const auto&) -> term::Cmd { return {}; },  // relay, forwards, shortcuts: nothing to show here
      },
      ev);
}

// The first channel with the ID takes the new record; none: nothing.
term::Cmd Model::replaceChannel(const core::Channel& ch) {
  auto it = std::find_if(channels.begin(), channels.end(), [&](const core::Channel& c) { return c.ID == ch.ID; });
  // Replaced in place, so the positions held by frames and cursors stay right.
  if (it != channels.end()) *it = ch;
  return {};
}

// A joined session ended: kicked, deactivated, or the host was lost.
term::Cmd Model::onSessionEnded(const std::string& domain, uint16_t chID, int reason) {
  // Only a lost host leads to a rejoin. For a kick or a deactivation, the active mark is cleared
  // here and in the core, so the start-up rejoin does not pick the session up again.
  bool lost = reason == statusHostLost;
  if (!lost) {
    joinHistory = ClearWasActiveByDomain(std::move(joinHistory), domain, chID);
    app->Dispatch(core::CmdClearActiveSession{domain, chID});
  }
  // The port is read before the session is erased, because the rejoin below asks for the same one.
  // It stays 0 if the session was not in the list.
  uint16_t port = 0;
  auto it = std::find_if(joinedSessions.begin(), joinedSessions.end(),
                         [&](const core::JoinedSession& s) { return s.Domain == domain && s.ChannelID == chID; });
  if (it != joinedSessions.end()) {
    int i = int(it - joinedSessions.begin());
    port = it->LocalPort;
    // The first frame showing the session becomes its status screen, and
    // whatever was opened above it goes: nothing may act on the session that
    // moves into its place.
    for (size_t j = 1; j < nav.size(); j++) {
      if (isChannelFrame(nav[j]) && nav[j].fromKind == fromJoined && nav[j].idx == i) {
        // Name and domain are copied into the frame now, as the session is about to be erased.
        NavFrame st = Frame(screenChannelStatus, fromJoined);
        st.channelName = it->ChannelName;
        st.domain = it->Domain;
        st.statusReason = reason;
        // A host-lost screen carries the channel ID in idx. OnRetryJoin finds the screen by that
        // ID and the domain, then turns it back into a joining screen.
        if (lost) st.idx = chID;
        nav.resize(j + 1);
        nav[j] = std::move(st);
        consoleInput.Reset();
        consoleInput.Blur();
        if (breadcrumbCursor > int(nav.size())) breadcrumbCursor = int(nav.size());
        break;
      }
    }
    // The converted frame is no longer a channel frame, so this loop passes over it and moves only
    // the frames of later sessions.
    for (size_t j = 1; j < nav.size(); j++)
      if (isChannelFrame(nav[j]) && nav[j].fromKind == fromJoined && nav[j].idx > i) nav[j].idx--;
    joinedSessions.erase(joinedSessions.begin() + i);
    int limit = int(joinedSessions.size()) + (reason == statusRemoved ? 0 : int(inFlightJoin.size()));
    if (joinedCursor > 0 && joinedCursor >= limit) joinedCursor--;
  }
  std::string key = fmt::format("{} ch:{}", domain, chID);
  if (reason == statusRemoved)
    Log("kicked from " + key, chID, domain);
  else if (reason == statusInactive)
    Log("deactivated  " + key, chID, domain);
  else
    Log("* host disconnected", chID, domain);
  if (!lost) return {};
  // The rejoin needs the invite from the history. Without a matching entry that has one, the
  // session simply stays ended; otherwise attempt 1 is scheduled.
  for (const auto& h : joinHistory) {
    if (h.Domain == domain && h.ChannelID == chID && !h.InviteToken.empty())
      return ScheduleRejoin(RetryDelay(1), RetryJoinMsg{h.InviteToken, domain, chID, port, 1});
  }
  return {};
}

// Handles first joins and rejoins alike: a session with the same domain and channel ID is
// overwritten where it stands, and a new one goes to the end.
term::Cmd Model::onJoined(const core::JoinedSession& s) {
  auto it = std::find_if(joinedSessions.begin(), joinedSessions.end(), [&](const core::JoinedSession& x) {
    return x.Domain == s.Domain && x.ChannelID == s.ChannelID;
  });
  int i;
  if (it != joinedSessions.end()) {
    *it = s;
    i = int(it - joinedSessions.begin());
  } else {
    joinedSessions.push_back(s);
    i = int(joinedSessions.size()) - 1;
  }
  // The cursor counts in-flight joins first and sessions after them, and one join is about to
  // leave. With i = 1 and two in flight it becomes 2: one join left, then the second session. With
  // none in flight and i = 0 the sum is -1, which the next line turns into 0.
  joinedCursor = i + int(inFlightJoin.size()) - 1;
  if (joinedCursor < 0) joinedCursor = i;
  term::Cmd cmd;
  auto f = std::find_if(inFlightJoin.begin(), inFlightJoin.end(),
                        [&](const InFlightJoin& j) { return j.token == s.InviteToken; });
  if (f != inFlightJoin.end()) {
    int k = int(f - inFlightJoin.begin());
    for (size_t j = 0; j < nav.size(); j++) {
      NavFrame& fr = nav[j];
      // Only in a joining screen is idx a position in inFlightJoin; a host-lost screen's channel
      // ID must not be touched here.
      if (fr.kind != screenChannelStatus || fr.statusReason != statusJoining) continue;
      if (fr.idx == k) {
        fr = Frame(screenConsole, fromJoined, i, -1);
        // The input takes focus only if the new console is on top. Below another page it would
        // steal that page's keys.
        if (j + 1 == nav.size()) {
          consoleInput.Width = width - 8;
          cmd = consoleInput.Focus();
        }
      } else if (fr.idx > k) {
        // Screens waiting on later joins follow their entry down: with k = 0, idx 2 becomes 1.
        // This matches the erase after the loop.
        fr.idx--;
      }
    }
    inFlightJoin.erase(f);
  }
  joinStatus.clear();
  // Marked active and stored with its port and invite, which is what the start-up rejoin and the
  // rejoin after a lost host read back.
  joinHistory = UpsertHistory(joinHistory, core::JoinHistoryEntry{s.ChannelName, s.Domain, s.ChannelID, s.InviteToken,
                                                                  wallNow(), true, s.LocalPort});
  Log("* you joined #" + s.ChannelName, s.ChannelID, s.Domain);
  return cmd;
}

term::Cmd Model::onDenied(const core::EvJoinDenied& e) {
  // Sent for every refusal, including those that are retried below.
  app->Dispatch(core::CmdClearActiveSession{e.Domain, e.ChannelID});
  std::string reason = "join denied";
  if (e.Err) reason += ": " + e.Err->Text();
  // A channel ID of 0 on either side counts as unknown, and then the domain alone decides. The
  // first match is taken.
  auto f = std::find_if(inFlightJoin.begin(), inFlightJoin.end(), [&](const InFlightJoin& j) {
    return j.domain == e.Domain && (j.channelID == 0 || e.ChannelID == 0 || j.channelID == e.ChannelID);
  });
  if (f != inFlightJoin.end()) {
    int k = int(f - inFlightJoin.begin());
    // A copy, because the retry below still needs the token, port and attempt after the entry is
    // erased.
    InFlightJoin fj = *f;
    std::string name = fj.channelName.empty() ? fj.domain : fj.channelName;
    bool byHost = e.Err && e.Err->Text().find("denied by host") != std::string::npos;
    // Only joins started by OnRetryJoin are tried again. A refusal of attempt 4 leads to attempt
    // 5, and a refusal of attempt 5 is final. An error text containing "denied by host" ends the
    // series at once.
    bool retry = fj.isRetry && fj.retryAttempt < 5 && !byHost;
    for (auto& fr : nav) {
      if (fr.kind != screenChannelStatus || fr.statusReason != statusJoining) continue;
      if (fr.idx == k) {
        NavFrame st = Frame(screenChannelStatus, fromJoined);
        st.channelName = name;
        st.domain = fj.domain;
        if (retry) {
          // The screen goes back to the host-lost form with the channel ID in idx, so the next
          // OnRetryJoin can find it again.
          st.idx = fj.channelID;
          st.statusReason = statusHostLost;
        } else {
          st.statusReason = statusDenied;
          st.detail = reason;
        }
        fr = std::move(st);
      } else if (fr.idx > k) {
        fr.idx--;
      }
    }
    inFlightJoin.erase(f);
    if (retry) {
      int next = fj.retryAttempt + 1;
      // Returning here skips the final part: no denial is logged, and the history entry stays
      // active while retries go on.
      return ScheduleRejoin(RetryDelay(next), RetryJoinMsg{fj.token, fj.domain, fj.channelID, fj.localPort, next});
    }
  }
  // Reached when retries are over, when the join was no retry, and when no in-flight join matched
  // the refusal.
  joinStatus = reason;
  Log(reason);
  joinHistory = ClearWasActiveByDomain(std::move(joinHistory), e.Domain, e.ChannelID);
  return {};
}

term::Cmd Model::ScheduleRejoin(std::chrono::seconds d, RetryJoinMsg m) {
  // Each domain and channel has at most one wait, so a new one replaces the old countdown.
  std::erase_if(rejoinWaits, [&](const RejoinWait& w) { return w.domain == m.domain && w.chID == m.channelID; });
  // The deadline uses the monotonic clock, so a change of the system time does not disturb it. The
  // fields of m are read here, before the next line moves it away.
  rejoinWaits.push_back(RejoinWait{m.domain, m.channelID, m.attempt, monoNow() + d});
  term::Cmd retry = RetryAfter(d, std::move(m));
  // One clock serves all the waits. A second one started here would keep ticking beside the first.
  if (rejoinClockTicking) return retry;
  rejoinClockTicking = true;
  return term::Batch(std::move(retry), rejoinClockTick());
}

// The countdown ticks while a rejoin waits; the tick itself only redraws.
term::Cmd Model::OnRejoinClock() {
  // With no waits left the clock stops and the flag drops, which lets ScheduleRejoin start it
  // again later.
  rejoinClockTicking = !rejoinWaits.empty();
  if (!rejoinClockTicking) return {};
  return rejoinClockTick();
}

term::Cmd Model::OnRetryJoin(const RetryJoinMsg& m) {
  // The wait is over whether or not a join follows, so it goes before the early return.
  std::erase_if(rejoinWaits, [&](const RejoinWait& w) { return w.domain == m.domain && w.chID == m.channelID; });
  bool joined = std::any_of(joinedSessions.begin(), joinedSessions.end(), [&](const core::JoinedSession& s) {
    return s.Domain == m.domain && s.ChannelID == m.channelID;
  });
  bool flying = std::any_of(inFlightJoin.begin(), inFlightJoin.end(),
                            [&](const InFlightJoin& f) { return f.domain == m.domain && f.channelID == m.channelID; });
  // The channel may have been joined by another way during the delay, and then no second join is
  // sent.
  if (joined || flying) return {};
  app->Dispatch(core::CmdJoinChannel{m.token, m.localPort});
  AddInFlightJoin(m.token, m.localPort);
  // The last entry is the one just added. These two fields are what onDenied reads to decide on
  // another attempt.
  inFlightJoin.back().isRetry = true;
  inFlightJoin.back().retryAttempt = m.attempt;
  int pos = int(inFlightJoin.size()) - 1;
  for (auto& fr : nav) {
    if (fr.kind == screenChannelStatus && fr.statusReason == statusHostLost && fr.domain == m.domain &&
        uint16_t(fr.idx) == m.channelID) {
      // In the switch from host-lost to joining, idx changes from the channel ID to the in-flight
      // position, which onJoined and onDenied look up. Both fields must change together.
      fr.statusReason = statusJoining;
      fr.idx = pos;
    }
  }
  return {};
}

// The start-up rejoin sends its joins one per pace step, and waits while
// kRejoinUnanswered of them are still unanswered.
term::Cmd Model::OnRejoinPace() {
  // The tick that led here is used up; the flag is set again only if another is asked for.
  rejoinTicking = false;
  if (rejoinQueue.empty()) return {};
  // Counts joins sent from this queue that are still in flight. Answered ones have been erased by
  // onJoined or onDenied, and retries are left out, so they do not hold up the queue.
  size_t unanswered = 0;
  for (const auto& f : inFlightJoin)
    if (!f.isRetry &&
        std::any_of(rejoinSent.begin(), rejoinSent.end(), [&](const std::string& t) { return t == f.token; }))
      unanswered++;
  if (unanswered < kRejoinUnanswered) {
    // Copied before the erase, which would leave a reference to the front pointing at the next
    // entry.
    core::JoinHistoryEntry h = rejoinQueue.front();
    rejoinQueue.erase(rejoinQueue.begin());
    app->Dispatch(core::CmdJoinChannel{h.InviteToken, h.LocalPort});
    AddInFlightJoin(h.InviteToken, h.LocalPort);
    rejoinSent.push_back(h.InviteToken);
  }
  // Ticking ends with the last join sent. While the limit is reached nothing is sent, but the tick
  // below still comes, so the queue moves on once an answer arrives.
  if (rejoinQueue.empty()) return {};
  rejoinTicking = true;
  return term::Tick(kRejoinPace, [](term::Clock::time_point) -> term::Msg { return RejoinPaceMsg{}; });
}

}  // namespace tui
