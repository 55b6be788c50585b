// Started with no terminal and no marker, the launcher asks the terminal
// emulator to run itself again with the same arguments, and ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "tests/testutil.h"

namespace {

const std::string kBin = LW_LAUNCHER_BIN;

TEST(Reopen, WithoutATerminalTheLauncherRunsAgainInAWindow) {
  testutil::TempDir d("reopen");
  std::string rec = d / "rec";
  // The emulator stand-in records its arguments and the marker it got.
  ASSERT_TRUE(base::AtomicWrite(d / "x-terminal-emulator",
                                "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"marker=$LANTERNWEIR_HAS_TERMINAL\"; } > " +
                                    rec + ".tmp; mv " + rec + ".tmp " + rec + "\n",
                                0755));
  std::string env = "env -u LANTERNWEIR_HAS_TERMINAL -u WAYLAND_DISPLAY -u DISPLAY HOME=" + d.path + " PATH=" + d.path + ":$PATH ";
  auto o = testutil::Run(env + "DISPLAY=:97 " + kBin + " -channel beta 'lanternweir://h.example' </dev/null >/dev/null 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(rec); }));
  std::string got = base::ReadFile(rec).value_or("");
  EXPECT_TRUE(got.starts_with("-e\n/bin/sh\n-c\n")) << got;
  EXPECT_NE(got.find(kBin + "' '-channel' 'beta' 'lanternweir://h.example'"), std::string::npos) << got;
  EXPECT_NE(got.find("marker=1\n"), std::string::npos) << got;

  // With the marker the launcher stays where it is and goes on to its
  // update check (here against a closed loopback port).
  LW_REQUIRE_PEER(testutil::Have("openssl"), "openssl");
  std::string pem = testutil::Run("openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout").out;
  std::string yaml = "app_name: \"LanternWeir\"\nurl_scheme: \"lanternweir\"\ninstall_dir: \"" + (d / "app") +
                     "\"\ndata_dir: \"" + (d / "data") +
                     "\"\nmanifest_url: \"https://127.0.0.1:1/manifest.json\"\nchild_binary_name: \"lanternweir\"\n"
                     "public_key_pem: |\n";
  for (size_t a = 0, b; (b = pem.find('\n', a)) != std::string::npos; a = b + 1) yaml += "  " + pem.substr(a, b - a + 1);
  ASSERT_TRUE(base::AtomicWrite(d / "c.yaml", yaml, 0644));
  // Without a graphical session no window can open (the emulator would
  // fail at once), so the launcher carries on in place as well.
  for (std::string stay : {"DISPLAY=:97 LANTERNWEIR_HAS_TERMINAL=1 ", ""}) {
    std::filesystem::remove(rec);
    o = testutil::Run(env + stay + kBin + " -config " + (d / "c.yaml") + " </dev/null 2>&1");
    EXPECT_EQ(o.status, 1) << stay << o.out;
    EXPECT_TRUE(o.out.starts_with("error during update check: ")) << stay << o.out;
    EXPECT_FALSE(std::filesystem::exists(rec)) << stay;
  }
}

}  // namespace
