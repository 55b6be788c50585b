// The host's channel and member commands on an instance without a hub: what
// each one emits, in order, and what it leaves in channels.json and on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "channel/invite.h"
#include "core/test_host.h"
#include "identity/identity.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::Host;

// The full text of the log line that answers CmdLeaveSession in these tests. It is compared whole,
// so if the app words that answer differently, the loops looking for it run on until Next() gives
// a null event.
constexpr const char* kProbe = "CmdLeaveSession: not available yet";

// The events a command makes before a probe command queued after it.
std::vector<EventPtr> Answer(Host& h, Command c) {
  // The probe is queued right behind c, so whatever comes out ahead of its log line counts as c's
  // answer. This relies on commands being handled in the order they are dispatched; an event that
  // c causes only after the probe is answered is not collected.
  h.app->Dispatch(std::move(c));
  h.app->Dispatch(CmdLeaveSession{});
  std::vector<EventPtr> out;
  // A null event ends the loop as well, and the events gathered so far are returned. The probe's
  // own line is never part of the result.
  while (auto ev = h.Next()) {
    if (auto* l = std::get_if<EvLogLine>(ev.get()); l && l->Text == kProbe) break;
    out.push_back(ev);
  }
  return out;
}

// "Kind" or "EvLogLine: text" per event, for one comparison per case.
std::vector<std::string> Describe(const std::vector<EventPtr>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    std::string d(EventName(*e));
    if (auto* l = std::get_if<EvLogLine>(e.get())) d += ": " + l->Text;
    // The quotes keep an empty transport visible: the kick case expects "EvPeerTransport: ''".
    if (auto* t = std::get_if<EvPeerTransport>(e.get())) d += ": '" + t->Transport + "'";
    if (auto* u = std::get_if<EvChannelUpdated>(e.get())) d += ": " + u->Channel.LocalAddr;
    if (auto* r = std::get_if<EvChannelRemoved>(e.get())) d += ": " + std::to_string(r->ID);
    out.push_back(d);
  }
  return out;
}

TEST(CoreHostedCommands, EachCommandAnswersAsItShould) {
  // One key in two forms: CmdKickMember takes it as Base64 text, CmdRemoveMember as the raw 32
  // bytes that are also put into ch.Members.
  const base::Bytes member(32, 0x11);
  const std::string memberB64 = base::Base64Encode(member);
  struct Case {
    std::string name;
    bool registered;
    Command cmd;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"adding before any registration", false, CmdAddChannel{"x", "127.0.0.1:1", false, ""},
       {"EvLogLine: * hosting needs a registered domain — set yours on the Dashboard first"}},
      {"removing an unknown channel", true, CmdRemoveChannel{42}, {"EvChannelRemoved: 42"}},
      {"an invalid target", true, CmdSetChannelTarget{7, "no port here"}, {"EvChannelUpdated: 127.0.0.1:7000"}},
      {"a target for an unknown channel", true, CmdSetChannelTarget{42, "127.0.0.1:8000"}, {}},
      {"a valid target", true, CmdSetChannelTarget{7, "127.0.0.1:8000"},
       {"EvChannelUpdated: 127.0.0.1:8000", "EvLogLine: * target is now 127.0.0.1:8000"}},
      {"admitting a key that is not Base64", true, CmdAdmitJoiner{7, "not base64!", "127.0.0.1:5", "x"}, {}},
      {"kicking a key that is not Base64", true, CmdKickMember{7, "not base64!"}, {}},
      {"kicking a member with no connection", true, CmdKickMember{7, memberB64},
       {"EvMembersUpdated", "EvPeerTransport: ''",
        "EvLogLine: * " + identity::ShortKey(member) + " was kicked"}},
      {"removing a member", true, CmdRemoveMember{7, member}, {"EvMembersUpdated"}},
      {"denying without a hub", true, CmdDenyJoiner{7, "127.0.0.1:5"}, {}},
      {"chat without a hub", true, CmdSendChat{7, "hi"}, {}},
      {"toggling an unknown channel", true, CmdToggleChannel{42}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so a changed target or a removed member cannot affect the cases
    // after it.
    Host h;
    channel::Channel ch;
    ch.ID = 7;
    ch.Name = "svc";
    ch.LocalAddr = "127.0.0.1:7000";
    ch.Members = {member};
    AppTestAccess::SetChannels(*h.app, {ch});
    if (c.registered) {
      auto tok = std::make_shared<InfraToken>();
      tok->Domain = "host.example.com";
      AppTestAccess::SetToken(*h.app, tok);
    }
    h.Start();
    // Uses up the start's events together with this probe's own answer. Otherwise the start's
    // events would head the list compared below, and Answer would stop at this earlier probe
    // instead of its own.
    h.app->Dispatch(CmdLeaveSession{});
    while (auto ev = h.Next()) {  // settle: everything of the start is out
      if (auto* l = std::get_if<EvLogLine>(ev.get()); l && l->Text == kProbe) break;
    }
    EXPECT_EQ(Describe(Answer(h, c.cmd)), c.want);
    // Channel 7 was only set through SetChannels, so the file's absence shows that the refused add
    // wrote nothing.
    if (!c.registered) {
      EXPECT_FALSE(std::filesystem::exists(h.dir.path + "/channels.json")) << "nothing stored";
    }
  }
}

// A failed fork is reported but does not undo the add. The log line already carries the new
// channel's ID, which the test then follows through the EvChannelAdded event, the hosted folder
// and channels.json.
TEST(CoreHostedCommands, AddingFromAFolderThatCannotBeForkedStillMakesTheChannel) {
  Host h;
  auto tok = std::make_shared<InfraToken>();
  tok->Domain = "host.example.com";
  AppTestAccess::SetToken(*h.app, tok);
  // A source whose manifest cannot be read.
  const std::string src = h.dir.path + "/src";
  ASSERT_TRUE(base::MkdirAll(src, 0700));
  ASSERT_TRUE(base::AtomicWrite(src + "/manifest.json", "{broken", 0600));
  h.Start();
  h.app->Dispatch(CmdAddChannel{"new", "127.0.0.1:5000", true, src});
  auto* fork = h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.starts_with("* fork failed: "); });
  ASSERT_TRUE(fork);
  const uint16_t id = fork->ChannelID;
  EXPECT_NE(id, 0);
  auto* added = h.WaitFor<EvChannelAdded>();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Channel.ID, id);
  EXPECT_TRUE(added->Channel.AllowP2P);
  // The files folder has to exist even though nothing could be forked into it.
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path + "/hosted/" + std::to_string(id) + "/files"));
  auto text = base::ReadFile(h.dir.path + "/channels.json");
  ASSERT_TRUE(text);
  // This matches text, not parsed JSON, so it depends on the file being written with one space
  // after the colon.
  EXPECT_NE(text->find("\"id\": " + std::to_string(id)), std::string::npos) << *text;
}

TEST(CoreHostedCommands, AnInviteIsSignedByTheHostForTheRegisteredDomain) {
  // The identity is saved into the host's folder during setup, so the test holds the public half
  // of the key the invite is expected to be signed with.
  identity::Identity id = *identity::Generate();
  Host h([&](const std::string& d) { ASSERT_TRUE(id.Save(d)); });
  channel::Channel ch;
  ch.ID = 7;
  ch.Name = "svc";
  ch.LocalAddr = "127.0.0.1:7000";
  AppTestAccess::SetChannels(*h.app, {ch});
  auto tok = std::make_shared<InfraToken>();
  tok->Domain = "registered.example.com";
  AppTestAccess::SetToken(*h.app, tok);
  h.Start();
  h.app->Dispatch(CmdGenerateInvite{7});
  auto* inv = h.WaitFor<EvInviteToken>();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->ChannelID, 7);
  // Verifying against the saved identity ties the token to this host; the domain and channel name
  // are then read from the verified payload, not from the event.
  auto p = channel::VerifyInvite(id.Ed25519Public, inv->Token);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Domain, "registered.example.com");
  EXPECT_EQ(p->ChannelName, "svc");
}

// The hub's two file lookups: a member reaches the files of its own
// channel's manifest and nothing else.
TEST(CoreHostedCommands, FileLookupsServeOnlyTheChannelsOwnFiles) {
  const base::Bytes member(32, 0x22), stranger(32, 0x33);
  // The hex SHA-256 of a body is both its hash in the manifest and its file name in the store,
  // under a folder named after the first two hex digits.
  const std::string inSeven = base::HexEncode(base::SHA256("seven")), inEight = base::HexEncode(base::SHA256("eight"));
  Host h([&](const std::string& d) {
    for (auto [id, hash, body] : {std::tuple{7, inSeven, "seven"}, std::tuple{8, inEight, "eight"}}) {
      const std::string dir = d + "/hosted/" + std::to_string(id);
      ASSERT_TRUE(base::MkdirAll(dir + "/files", 0700));
      // The doubled braces are fmt escapes for single ones. The fixed size of 5 fits both bodies,
      // as "seven" and "eight" have five letters each.
      ASSERT_TRUE(base::AtomicWrite(
          dir + "/manifest.json", fmt::format(R"({{"files":[{{"path":"f","hash":"{}","size":5}}]}})", hash), 0600));
      ASSERT_TRUE(base::MkdirAll(d + "/store/" + hash.substr(0, 2), 0700));
      ASSERT_TRUE(base::AtomicWrite(d + "/store/" + hash.substr(0, 2) + "/" + hash, body, 0600));
    }
  });
  channel::Channel seven, eight;
  seven.ID = 7;
  seven.Members = {member};
  eight.ID = 8;
  // The host is never started here; the lookups are called directly on the app with these channels
  // set.
  AppTestAccess::SetChannels(*h.app, {seven, eight});

  struct Case {
    std::string name;
    uint16_t ch;
    base::Bytes key;
    std::string hash, wantErr;
  };
  // Each failing case changes one thing from the first: the channel, the key or the hash. The body
  // for inEight does exist in the store, so the last case is refused because of channel 7's
  // manifest and not for want of a file.
  const std::vector<Case> cases = {
      {"a member, a file of its channel", 7, member, inSeven, ""},
      {"an unknown channel", 9, member, inSeven, "channel 9 not found"},
      {"a key that is not a member", 7, stranger, inSeven, "pubkey not a member of channel 7"},
      {"a file of another channel", 7, member, inEight, "hash " + inEight + " not in channel manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filepool::FileRequest req;
    req.Hash = c.hash;
    req.ChannelID = c.ch;
    req.Pubkey = c.key;
    auto f = AppTestAccess::LookupFile(*h.app, req);
    // An empty wantErr marks the case that must succeed; the other texts are compared whole.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->size, 5);
      f->stream.close();
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.wantErr);
    }
  }
  // By hash, for a connection admitted to channel 7.
  auto own = AppTestAccess::LookupFileByHash(*h.app, 7, inSeven);
  ASSERT_TRUE(own) << own.error().Text();
  // The buffer is larger than the five-byte body, so only the first *n bytes are compared, and a
  // single read is expected to deliver all of them.
  std::vector<uint8_t> buf(16);
  auto n = own->stream.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "seven");
  own->stream.close();
  auto other = AppTestAccess::LookupFileByHash(*h.app, 7, inEight);
  EXPECT_FALSE(other) << "a file of channel 8 is not reached from channel 7";
}

}  // namespace
}  // namespace core
