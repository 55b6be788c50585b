// The clipboard tools chosen per platform and environment, and running them:
// the first tool that works wins, reads lose only their trailing line feeds,
// and a missing or failing tool is a plain false or empty answer.
#include "platform/desktop/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "tests/testutil.h"

namespace desktop {
namespace {

TEST(Clipboard, ToolsForPlatformAndEnvironment) {
  struct Row {
    bool mac;
    const char *wayland, *x;
    std::string write, read;
  } rows[] = {
      {true, "wayland-0", ":0", "pbcopy", "pbpaste"},
      {false, "wayland-0", ":0", "wl-copy", "wl-paste"},
      {false, "", ":1", "xclip", "xclip"},
      {false, nullptr, ":1", "xclip", "xclip"},
      {false, nullptr, nullptr, "pbcopy", "pbpaste"},
      {false, "", "", "pbcopy", "pbpaste"},
  };
  for (auto& r : rows) {
    auto t = ClipboardToolsFor(r.mac, r.wayland, r.x);
    ASSERT_EQ(t.write.size(), 1u);
    ASSERT_EQ(t.read.size(), 1u);
    EXPECT_EQ(t.write[0][0], r.write);
    EXPECT_EQ(t.read[0][0], r.read);
    if (r.write == "xclip") {
      EXPECT_EQ(t.write[0], (ToolArgv{"xclip", "-selection", "clipboard", "-in"}));
      EXPECT_EQ(t.read[0], (ToolArgv{"xclip", "-selection", "clipboard", "-out"}));
    }
  }
}

struct Tools {
  testutil::TempDir dir{"clip"};
  std::string tool(const std::string& name, const std::string& body) {
    std::string p = dir.path + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST(Clipboard, WriteUsesTheFirstToolThatWorks) {
  Tools t;
  std::string keep = t.tool("keep", "cat > " + t.dir.path + "/kept");
  std::string fail = t.tool("fail", "exit 3");
  std::string deaf = t.tool("deaf", "exit 0");  // succeeds without reading
  std::string big(1 << 20, 'z');                // more than a pipe holds
  EXPECT_TRUE(ClipboardWrite({{{fail}, {t.dir.path + "/missing"}, {keep}}, {}}, big, ""));
  EXPECT_EQ(base::ReadFile(t.dir.path + "/kept").value_or(""), big);
  EXPECT_FALSE(ClipboardWrite({{{fail}, {t.dir.path + "/missing"}}, {}}, "x", ""));
  EXPECT_FALSE(ClipboardWrite({}, "x", ""));
  // A tool that leaves without reading a large text does not end the process.
  EXPECT_TRUE(ClipboardWrite({{{deaf}}, {}}, big, ""));
}

TEST(Clipboard, WriteSendsTheSelectionSequenceToTheDevice) {
  Tools t;
  std::string dev = t.dir.path + "/tty";
  std::ofstream(dev).flush();
  EXPECT_FALSE(ClipboardWrite({}, "héllo", dev));  // no tool: false, the sequence all the same
  EXPECT_EQ(base::ReadFile(dev).value_or(""), "\x1b]52;c;aMOpbGxv\a");
  EXPECT_FALSE(ClipboardWrite({}, "x", t.dir.path + "/no/such/device"));
}

TEST(Clipboard, ReadDropsOnlyTrailingLineFeeds) {
  struct Row {
    std::string printed, want;
  } rows[] = {{"abc\n\n", "abc"}, {"abc\r\n", "abc\r"}, {"a\nb\n", "a\nb"}, {"\n", ""}, {"", ""}};
  for (auto& r : rows) {
    Tools t;
    std::ofstream(t.dir.path + "/data", std::ios::binary) << r.printed;
    std::string p = t.tool("print", "cat " + t.dir.path + "/data");
    std::string fail = t.tool("fail", "echo ignored; exit 1");
    EXPECT_EQ(ClipboardRead({{}, {{fail}, {p}}}), r.want);
  }
  EXPECT_EQ(ClipboardRead({{}, {{"/nonexistent/tool"}}}), "");
}

TEST(Clipboard, StuckToolIsKilledAtTheLimit) {
  Tools t;
  std::string stuck = t.tool("stuck", "exec sleep 30");
  std::string print = t.tool("print", "echo later");
  // The limit applies to the tool that answers too: it leaves a busy machine
  // time to start it.
  ClipboardTools tools{{{stuck}}, {{stuck}, {print}}, std::chrono::seconds(2)};
  EXPECT_FALSE(ClipboardWrite(tools, "x", ""));  // sleep would exit 0 if waited for
  EXPECT_EQ(ClipboardRead(tools), "later");  // the next tool is tried
}

}  // namespace
}  // namespace desktop
