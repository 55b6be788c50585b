/*
 * Checks how a channel list is kept in memory and how it survives a trip through channels.json.
 * The file tests put text in a temporary directory of their own, call Load on that directory, then
 * look both at the returned list and at what is left on disk. The in-memory tests drive a Store
 * directly through its add, find, change and remove calls. No state passes between tests, but
 * within one the steps build on each other, so their order matters.
 */
#include "channel/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "tests/records/https_fixture.h"

namespace {

namespace fs = std::filesystem;

channel::Channel Ch(uint16_t id, std::string name, std::string addr, bool inactive = false) {
  channel::Channel c;
  c.ID = id;
  c.Name = std::move(name);
  c.LocalAddr = std::move(addr);
  c.Inactive = inactive;
  return c;
}

// Parentheses matter here: they give 32 bytes of one value, where braces would give the two bytes
// 32 and `fill`. A uniform key makes its nickname entry easy to predict, e.g. Key(1) is filed
// under "0101010101010101".
base::Bytes Key(uint8_t fill) { return base::Bytes(32, fill); }

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// following Load opens it. Binary mode keeps the bytes exact for later comparisons.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Full paths, so that they compare directly with MovedAside. Directory order is unspecified:
// callers use the count, or the element when there is just one.
std::vector<std::string> BadFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("channels.json.bad-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(ChannelStore, EmptyForms) {
  for (std::string text : {"", "null", "[]", " [ ] \n"}) {
    lwtest::TempDir d;
    // The empty case writes nothing, so it covers a missing file, not one of zero bytes.
    if (!text.empty()) Write(d / "channels.json", text);
    auto r = channel::Load(d.path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Channels.Len(), 0u) << text;
    EXPECT_TRUE(r->MovedAside.empty()) << text;
    EXPECT_TRUE(BadFiles(d.path).empty());
  }
}

TEST(ChannelStore, SaveWritesTheFileFormatAndLoadsItBack) {
  lwtest::TempDir d;
  channel::Store s;
  ASSERT_TRUE(s.Add(Ch(7, "Games <&>", "127.0.0.1:25565")));
  channel::Channel full = Ch(9, "Full", "192.168.1.5:7777", true);
  full.ForceRelay = true;
  full.AllowP2P = true;
  ASSERT_TRUE(s.Add(full));
  // 0xBB goes in before 0xAA on purpose: the expected text lists members in the order added, but
  // nicknames sorted by key.
  ASSERT_TRUE(s.AddMember(9, Key(0xBB), "bob"));
  ASSERT_TRUE(s.AddMember(9, Key(0xAA), "alice"));
  ASSERT_TRUE(s.Save(d.path));

  std::string aa = base::Base64Encode(Key(0xAA)), bb = base::Base64Encode(Key(0xBB));
  // Fields at their default are left out, so channel 7 has three lines only, and the text ends
  // without a newline. The comparison is byte for byte: a change in indentation, field order or
  // escaping fails it.
  std::string want = R"([
  {
    "id": 7,
    "name": "Games \u003c\u0026\u003e",
    "local_addr": "127.0.0.1:25565"
  },
  {
    "id": 9,
    "name": "Full",
    "local_addr": "192.168.1.5:7777",
    "force_relay": true,
    "allow_p2p": true,
    "inactive": true,
    "members": [
      ")" + bb + R"(",
      ")" + aa + R"("
    ],
    "member_nicks": {
      "aaaaaaaaaaaaaaaa": "alice",
      "bbbbbbbbbbbbbbbb": "bob"
    }
  }
])";
  EXPECT_EQ(*base::ReadFile(d / "channels.json"), want);
  struct stat st;
  ASSERT_EQ(stat((d / "channels.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // jq reads the same file as we do.
  EXPECT_EQ(lwtest::Sh("test \"$(jq -r '.[1].member_nicks | keys | join(\",\")' '" + (d / "channels.json") +
                       "')\" = aaaaaaaaaaaaaaaa,bbbbbbbbbbbbbbbb"),
            0);

  auto back = channel::Load(d.path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Channels.All(), s.All());
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) files++;
  EXPECT_EQ(files, 1u);
}

TEST(ChannelStore, ChannelsWithIDZeroGetFreshIDsInMemoryOnly) {
  lwtest::TempDir d;
  // The zero IDs stand on both sides of the 5, so one of them is met before the taken ID is.
  std::string text = R"([{"id":0,"name":"a","local_addr":"x:1"},{"id":5,"name":"b","local_addr":"x:2"},)"
                     R"({"id":0,"name":"c","local_addr":"x:3"}])";
  Write(d / "channels.json", text);
  auto r = channel::Load(d.path);
  ASSERT_TRUE(r.has_value());
  auto all = r->Channels.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0].ID, 0);
  EXPECT_NE(all[2].ID, 0);
  EXPECT_NE(all[0].ID, 5);
  EXPECT_NE(all[2].ID, 5);
  EXPECT_NE(all[0].ID, all[2].ID);
  EXPECT_EQ(*base::ReadFile(d / "channels.json"), text);
}

TEST(ChannelStore, OperationsOnTheList) {
  channel::Store s;
  ASSERT_TRUE(s.Add(Ch(1, "One", "a:1")));
  ASSERT_TRUE(s.Add(Ch(2, "Two", "a:2", true)));
  channel::Channel* one = s.FindByID(1);
  ASSERT_NE(one, nullptr);

  auto dup = s.Add(Ch(1, "Other", "b:1"));
  ASSERT_FALSE(dup.has_value());
  // The message names the channel that holds the ID, not the one refused.
  EXPECT_EQ(dup.error().Text(), "channel ID 1 already in use by \"One\"");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.FindByID(1)->LocalAddr, "a:1");

  // A reference from FindByID survives later additions.
  for (uint16_t id = 10; id < 200; id++) ASSERT_TRUE(s.Add(Ch(id, "n", "c:1")));
  EXPECT_EQ(one->Name, "One");
  one->AllowP2P = true;
  EXPECT_TRUE(s.FindByID(1)->AllowP2P);
  for (uint16_t id = 10; id < 200; id++) s.Remove(id);

  EXPECT_TRUE(s.SetAddr(2, "a:22"));
  EXPECT_FALSE(s.SetAddr(3, "a:3"));
  // Channel 2 is inactive and still has a route, with the address SetAddr just gave it.
  EXPECT_EQ(s.RelayRoutes(), (std::vector<relay::Route>{{1, "a:1"}, {2, "a:22"}}));
  // From here on `one` must not be used: its channel is gone.
  s.Remove(1);
  EXPECT_EQ(s.RelayRoutes(), (std::vector<relay::Route>{{2, "a:22"}}));
  EXPECT_EQ(s.FindByID(1), nullptr);
}

TEST(ChannelStore, Members) {
  channel::Store s;
  ASSERT_TRUE(s.Add(Ch(4, "M", "a:1")));
  // The steps run on one store, each starting from what the last one left, so `members` and
  // `nicks` are the whole state expected after the step. Inserting or reordering a step changes
  // the expectations of those below it.
  struct Step {
    std::string what;
    bool add;  // else remove
    base::Bytes key;
    std::string nick;
    std::vector<base::Bytes> members;
    // Keyed by the first eight bytes of the key in hex; a shorter key is filled up with zeros, so
    // the single byte 0xAB becomes "ab00000000000000".
    std::map<std::string, std::string> nicks;
  } steps[] = {
      {"first add", true, Key(1), "ann", {Key(1)}, {{"0101010101010101", "ann"}}},
      {"same key again", true, Key(1), "", {Key(1)}, {{"0101010101010101", "ann"}}},
      {"new nickname", true, Key(1), "anna", {Key(1)}, {{"0101010101010101", "anna"}}},
      {"second member", true, Key(2), "", {Key(1), Key(2)}, {{"0101010101010101", "anna"}}},
      {"short key pads",
       true,
       base::Bytes{0xAB},
       "s",
       {Key(1), Key(2), {0xAB}},
       {{"0101010101010101", "anna"}, {"ab00000000000000", "s"}}},
      {"remove keeps nickname",
       false,
       Key(1),
       "",
       {Key(2), {0xAB}},
       {{"0101010101010101", "anna"}, {"ab00000000000000", "s"}}},
      {"remove absent", false, Key(9), "", {Key(2), {0xAB}}, {{"0101010101010101", "anna"}, {"ab00000000000000", "s"}}},
  };
  for (const auto& st : steps) {
    if (st.add) {
      // Adding a key that is already a member succeeds too; an empty nickname then leaves the
      // recorded one alone.
      EXPECT_TRUE(s.AddMember(4, st.key, st.nick)) << st.what;
    } else {
      s.RemoveMember(4, st.key);
    }
    EXPECT_EQ(s.FindByID(4)->Members, st.members) << st.what;
    EXPECT_EQ(s.FindByID(4)->MemberNicknames, st.nicks) << st.what;
  }
  EXPECT_FALSE(s.AddMember(5, Key(1), "x"));
  s.RemoveMember(5, Key(2));  // no channel: nothing happens
}

TEST(ChannelStore, BadFileIsMovedAsideAndNeverOverwritten) {
  // One fault spoils the whole file: the torn text holds a complete channel 1, yet nothing of it
  // is kept. 70000 must be refused, not cut to 16 bits, which would turn it into ID 4464.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"torn write", R"([{"id":1,"name":"a","local_addr":"x:1"},{"id":2,"na)"},
      {"hand edit", R"([{"id":1,"name":"a","local_addr":"x:1",}])"},
      {"id beyond 16 bits", R"([{"id":70000,"name":"a","local_addr":"x:1"}])"},
      {"not a list", R"({"id":1})"},
      {"member not Base64", R"([{"id":1,"name":"a","local_addr":"x:1","members":["**"]}])"},
  };
  for (const auto& c : cases) {
    lwtest::TempDir d;
    Write(d / "channels.json", c.text);
    auto r = channel::Load(d.path);
    // Unusable content is not an error of Load: it returns an empty list and reports the trouble
    // in Problem and MovedAside.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Channels.Len(), 0u) << c.name;
    EXPECT_FALSE(r->Problem.empty()) << c.name;
    auto bad = BadFiles(d.path);
    ASSERT_EQ(bad.size(), 1u) << c.name;
    EXPECT_EQ(r->MovedAside, bad[0]) << c.name;
    EXPECT_EQ(*base::ReadFile(bad[0]), c.text) << c.name;
    EXPECT_FALSE(fs::exists(d / "channels.json")) << c.name;

    // A save after that writes a fresh file; the bad one stays as it was.
    ASSERT_TRUE(r->Channels.Add(Ch(3, "new", "y:1")));
    ASSERT_TRUE(r->Channels.Save(d.path));
    EXPECT_EQ(*base::ReadFile(bad[0]), c.text) << c.name;
    // A second bad load gets a name of its own.
    Write(d / "channels.json", "{");
    auto again = channel::Load(d.path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(BadFiles(d.path).size(), 2u) << c.name;
  }

  // A file that cannot be read at all (here: a folder in its place).
  lwtest::TempDir d;
  fs::create_directory(d / "channels.json");
  auto r = channel::Load(d.path);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(BadFiles(d.path).size(), 1u);
  // Works only because the folder was moved away and the name is free again.
  EXPECT_TRUE(r->Channels.Save(d.path));
}

TEST(ChannelStore, ChannelsWithIDZeroNeverTakeAnIDLaterInTheFile) {
  // Every usable ID is in the file but two, and the channels needing an ID
  // come first and last: a new ID chosen before the whole file was seen would
  // almost surely be one a later channel already has.
  lwtest::TempDir d;
  std::string text = R"([{"id":0,"name":"first","local_addr":""})";
  for (uint32_t id = 1; id < 0xFFFE; id++) {
    if (id == 4242 || id == 4243) continue;
    text += ",{\"id\":" + std::to_string(id) + ",\"name\":\"\",\"local_addr\":\"\"}";
  }
  text += R"(,{"id":0,"name":"last","local_addr":""}])";
  Write(d / "channels.json", text);
  auto r = channel::Load(d.path);
  ASSERT_TRUE(r.has_value());
  auto all = r->Channels.All();
  // IDs 1 to 0xFFFD are 65533, less the two skipped, plus the two channels with ID zero.
  ASSERT_EQ(all.size(), 0xFFFDu - 2 + 2);
  std::set<uint16_t> ids;
  for (const auto& c : all) ids.insert(c.ID);
  EXPECT_EQ(ids.size(), all.size()) << "two channels share an ID";
  // Compared as sets, since either channel may get either of the two free IDs.
  EXPECT_EQ((std::set<uint16_t>{all.front().ID, all.back().ID}), (std::set<uint16_t>{4242, 4243}));
}

TEST(ChannelStore, NextIDFindsTheLastFreeIDAndSkipsControlValues) {
  lwtest::TempDir d;
  std::string text = "[";
  // The counter is wider than an ID: a uint16_t would wrap to 0 after 0xFFFF and the loop would
  // never end. Unlike the test above, this fills in 0xFFFE and 0xFFFF too, which Load accepts from
  // a file.
  for (uint32_t id = 1; id <= 0xFFFF; id++) {
    if (id == 4242) continue;
    if (id > 1) text += ",";
    text += "{\"id\":" + std::to_string(id) + ",\"name\":\"\",\"local_addr\":\"\"}";
  }
  text += "]";
  Write(d / "channels.json", text);
  auto r = channel::Load(d.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Channels.NextID(), 4242);
  ASSERT_TRUE(r->Channels.Add(Ch(4242, "", "")));
  EXPECT_EQ(r->Channels.NextID(), 0) << "nothing usable is left";
  // Now 0xFFFE is the one number free, and NextID must still answer 0, its sign for none left.
  r->Channels.Remove(0xFFFE);
  EXPECT_EQ(r->Channels.NextID(), 0) << "a relay control value is never handed out";

  channel::Store small;
  for (int i = 0; i < 200; i++) {
    uint16_t id = small.NextID();
    ASSERT_NE(id, 0);
    ASSERT_LT(id, 0xFFFE);
    // NextID is followed by Add each round, and Add refuses an ID in use, so this also proves that
    // no ID is offered twice.
    ASSERT_TRUE(small.Add(Ch(id, "", "")));
  }
}

}  // namespace
