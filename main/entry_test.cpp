// The entry: its flag rules in-process, and the real binary run as a table of
// command lines and environments, exit statuses included.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "main/entry.h"
#include "main/flags.h"

namespace lwmain {
namespace {

// ---- in-process ----

std::map<std::string, std::string> gEnv;
// Stands in for the real environment. The lookup receives just a name, so the variables sit in the
// global gEnv; an absent name gives an empty string, the same as a variable set to nothing.
std::string fakeEnv(const char* name) {
  auto it = gEnv.find(name);
  return it == gEnv.end() ? "" : it->second;
}

// Replaces gEnv as a whole on each call, so variables from an earlier case can't leak into the
// next. Leaving out the second argument means an empty environment, not the previous one.
ParseResult parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  gEnv = std::move(env);
  return ParseFlags(args, fakeEnv);
}

TEST(EntryFlags, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
  };
  // Flag errors name the flag with one hyphen however it was typed: --bogus is reported as -bogus.
  // The bad-syntax row differs and quotes the argument as given, all three hyphens included.
  const Case cases[] = {
      {{"-domain", "a.example.com"}, ParseOutcome::Ok, ""},
      {{"--domain=a.example.com"}, ParseOutcome::Ok, ""},
      {{"-domain=a.example.com"}, ParseOutcome::Ok, ""},
      {{"--domain", "a.example.com", "rest", "--bogus"}, ParseOutcome::Ok, ""},  // flags end at "rest"
      {{"--", "--bogus"}, ParseOutcome::Ok, ""},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
      {{"-help"}, ParseOutcome::Help, ""},
      {{"--bogus"}, ParseOutcome::Error, "flag provided but not defined: -bogus"},
      {{"--domain"}, ParseOutcome::Error, "flag needs an argument: -domain"},
      {{"---domain"}, ParseOutcome::Error, "bad flag syntax: ---domain"},
      {{"--chain-listen", "12x"}, ParseOutcome::Error, "invalid value \"12x\" for flag -chain-listen: parse error"},
      {{"--egress=maybe"}, ParseOutcome::Error, "invalid boolean value \"maybe\" for -egress: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
    // Each accepted row except the one starting with "--" sets the domain, so a form that parses
    // but loses its value fails here. A new accepted row has to set the same domain or be excluded
    // too.
    if (c.outcome == ParseOutcome::Ok && c.args[0] != "--") {
      EXPECT_EQ(r.flags.domain, "a.example.com");
    }
  }
  // A bare switch turns on and "=false" turns it off. One and two hyphens are mixed in a single
  // command line to show that they are interchangeable.
  auto sw = parse({"-serve", "-headless", "--egress=false", "--chain-listen=7000"});
  EXPECT_TRUE(sw.flags.serve);
  EXPECT_TRUE(sw.flags.headless);
  EXPECT_FALSE(sw.flags.egress);
  EXPECT_EQ(sw.flags.chainListen, 7000);
}

TEST(EntryFlags, EnvironmentDefaults) {
  // No arguments and no variables: what remains are the built-in defaults, which the checks below
  // on "letters" and on the empty variable rely on.
  auto d = parse({});
  EXPECT_EQ(d.flags.chainListen, 51820);
  EXPECT_EQ(d.flags.chainNet, "10.201.0.0/24");
  EXPECT_EQ(d.flags.apiListen, ":8443");
  EXPECT_FALSE(d.flags.egress);

  // All the variables are set at once, and each is checked on its own field. The identity,
  // headless and serve entries are there to prove that they have no effect.
  auto e = parse({}, {{"LANTERNWEIR_CHAIN_LISTEN", "letters"},
                      {"LANTERNWEIR_EGRESS", "false"},
                      {"LANTERNWEIR_CHAIN_NET", ""},
                      {"LANTERNWEIR_DOMAIN", "env.example.com"},
                      {"LANTERNWEIR_HTTPS_TARGET", "127.0.0.1:8443"},
                      {"LANTERNWEIR_EGRESS_PROXY", ":1080"},
                      {"LANTERNWEIR_SERVE_DOMAIN", "x"},
                      {"LANTERNWEIR_IDENTITY", "abc"},
                      {"LANTERNWEIR_HEADLESS", "1"},
                      {"LANTERNWEIR_SERVE", "1"}});
  EXPECT_EQ(e.flags.chainListen, 51820) << "a value that is no number gives the built-in default";
  EXPECT_TRUE(e.flags.egress) << "any non-empty value turns egress on, \"false\" included";
  EXPECT_EQ(e.flags.chainNet, "10.201.0.0/24") << "an empty variable gives the default";
  EXPECT_EQ(e.flags.domain, "env.example.com");
  EXPECT_EQ(e.flags.httpsTarget, "127.0.0.1:8443");
  EXPECT_EQ(e.flags.egressProxy, ":1080");
  EXPECT_EQ(e.flags.serveDomain, "x");
  EXPECT_EQ(e.flags.identity, "") << "--identity has no variable";
  EXPECT_FALSE(e.flags.headless) << "the mode switches have no variable";
  EXPECT_FALSE(e.flags.serve);

  // The counterpart of "letters" above: a variable that does parse as a number replaces the
  // default.
  EXPECT_EQ(parse({}, {{"LANTERNWEIR_CHAIN_LISTEN", "6000"}}).flags.chainListen, 6000);
  // The command line wins over the variable.
  EXPECT_EQ(parse({"--domain", "cli.example.com"}, {{"LANTERNWEIR_DOMAIN", "env.example.com"}}).flags.domain,
            "cli.example.com");
  // The variable alone would turn egress on, since any non-empty value does, yet an explicit false
  // on the command line still turns it off.
  EXPECT_FALSE(parse({"--egress=false"}, {{"LANTERNWEIR_EGRESS", "1"}}).flags.egress);
}

TEST(EntryFlags, SplitDomains) {
  // The text splits at commas into " a.com", " " and "b.com "; each piece is trimmed and the blank
  // one dropped, which leaves two names.
  EXPECT_EQ(SplitDomains(" a.com, ,b.com "), (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_TRUE(SplitDomains("").empty());
  EXPECT_TRUE(SplitDomains(" , ").empty());
}

// Sets gEnv directly because BaseDataDir is called without going through parse. The expected paths
// are those of systems other than macOS.
TEST(EntryPaths, BaseDataDir) {
  gEnv = {{"HOME", "/home/u"}};
  EXPECT_EQ(BaseDataDir(fakeEnv), "/home/u/.local/state/LanternWeir");
  // With both variables set the state folder wins, and the home folder plays no part in the
  // result.
  gEnv = {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/x/state"}};
  EXPECT_EQ(BaseDataDir(fakeEnv), "/x/state/LanternWeir");
  gEnv = {};
  EXPECT_EQ(BaseDataDir(fakeEnv), ".local/state/LanternWeir") << "no home: relative to the working directory";
}

// A scratch folder that lives as long as the object: the destructor removes it with everything the
// test or the program put inside. Don't copy it, since the end of either copy would delete the
// folder under the other.
struct Tmp {
  std::string path;
  Tmp() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char t[] = "/tmp/lwentry-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Tmp() { std::filesystem::remove_all(path); }
};

void writeFile(const std::string& p, const std::string& s) {
  // An output stream creates a file but not its folders, so the parents come first. The stream
  // below is a temporary and closes at the end of its statement, so the content is there for
  // whatever reads the file next.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << s;
}

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EntryPaths, VersionAndReleaseChannel) {
  Tmp t;
  // Copies the layout ReleaseChannel expects: the program in current/bin, and installed.json one
  // level up in current.
  std::string exe = t.path + "/current/bin/lanternweir";
  writeFile(exe, "not really a program");
  auto d = base::SHA256(std::string_view("not really a program"));
  EXPECT_EQ(SettleVersion("dev", exe), "dev-" + base::HexEncode(std::span<const uint8_t>(d.data(), 4)));
  // The file exists and could be hashed, but a built version other than "dev" is returned as it
  // stands.
  EXPECT_EQ(SettleVersion("0.4.0-beta.1", exe), "0.4.0-beta.1");
  EXPECT_EQ(SettleVersion("dev", t.path + "/missing"), "dev");
  EXPECT_EQ(SettleVersion("dev", ""), "dev");

  EXPECT_EQ(ReleaseChannel(exe), "") << "no installed.json";
  // The padding and the capital letter are deliberate: "  Beta " has to come out as "beta".
  writeFile(t.path + "/current/installed.json", R"({"version": "1", "channel": "  Beta "})");
  EXPECT_EQ(ReleaseChannel(exe), "beta");
  writeFile(t.path + "/current/installed.json", "{broken");
  EXPECT_EQ(ReleaseChannel(exe), "");
}

TEST(EntryPaths, RestartIdentityFile) {
  Tmp t;
  ASSERT_TRUE(WriteRestartIdentity(t.path, "0123456789abcdef"));
  // Compares the whole content, so an added newline would fail the test.
  EXPECT_EQ(readFile(t.path + "/restart-identity"), "0123456789abcdef");
  struct stat st {};
  ASSERT_EQ(::stat((t.path + "/restart-identity").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also holds, and leaves the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the real binary ----

std::string binary() { return std::string(LW_BINARY_DIR) + "/bin/lanternweir"; }

// Makes one shell word of any text by wrapping it in single quotes. A quote inside closes the
// word, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. An empty string
// becomes '', which still counts as an argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a run leaves behind: the exit status, with -1 when there was no normal exit, and everything
// written to standard error.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the program with only the given environment (plus PATH), stdin closed.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& errFile) {
  // No controlling terminal: the interactive mode must not take over the
  // terminal the tests run in; it reads standard input, which ends at once.
  std::string cmd = "setsid -w env -i PATH=/usr/bin:/bin";
  // The value is quoted but the name is not, so names must be plain variable names. These
  // assignments come before the program, where env reads them as its environment.
  for (const auto& [k, v] : env) cmd += " " + k + "=" + shellQuote(v);
  cmd += " " + shellQuote(binary());
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " </dev/null >/dev/null 2>" + shellQuote(errFile);
  // Blocks until the program ends. The -w given to setsid matters here: it makes setsid wait and
  // pass on the program's exit status even when it has to fork.
  int rc = std::system(cmd.c_str());
  Outcome o;
  // system returns a wait status, not the exit code itself: on Linux an exit with 2 comes back as
  // 512, hence the macros.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.err = readFile(errFile);
  return o;
}

// Gives -1 for a path that can't be examined, which lets a test assert that something was not
// created. The mask keeps the setuid, setgid and sticky bits, so an unexpected one breaks the
// comparison.
int modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// Builds the expected first line by hashing the program file itself, following the same rule as
// SettleVersion. This matches only a binary whose built version is "dev".
std::string banner() {
  std::ifstream in(binary(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto d = base::SHA256(std::string_view(ss.str()));
  return "lanternweir dev-" + base::HexEncode(std::span<const uint8_t>(d.data(), 4)) + "\n";
}

TEST(EntryBinary, CommandLinesAndStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // HOME is added
    int status;
    std::vector<std::string> errHas;  // texts standard error must hold
    bool bannered;                    // the banner was printed
  };
  const std::string usage = "Usage of lanternweir:\n";
  // Status 2 occurs on both sides of the banner: flag errors end the run before it, while bad
  // forward, pass and chain-net texts are reported after it. Status 1 means the mode itself
  // refused its settings. Some rows also pin the order of checks: a bad pass or chain net gives 2
  // although the chain name is missing as well, and the forward "25" that ends headless with 2 is
  // ignored by serve, which goes on to complain about the name.
  const Case cases[] = {
      {"help", {"-h"}, {}, 0, {usage, "  -chain-listen int\n", "(default 51820)"}, false},
      {"help, two hyphens", {"--help"}, {}, 0, {usage}, false},
      {"unknown flag", {"--bogus"}, {}, 2, {"flag provided but not defined: -bogus\n" + usage}, false},
      {"missing value", {"--headless", "--domain"}, {}, 2, {"flag needs an argument: -domain\n"}, false},
      {"bad number", {"--chain-listen=x"}, {}, 2, {"invalid value \"x\" for flag -chain-listen"}, false},
      {"environment shown as defaults",
       {"-h"},
       {{"LANTERNWEIR_CHAIN_LISTEN", "6000"}, {"LANTERNWEIR_EGRESS", "false"}, {"LANTERNWEIR_API_LISTEN", ":9000"}},
       0,
       {"(default 6000)", "-egress\n    \topen a SOCKS5", "(default true)", "(default \":9000\")"},
       false},
      {"interactive without a terminal ends with its input", {}, {}, 0, {}, true},
      {"mode switches take no variable",
       {},
       {{"LANTERNWEIR_HEADLESS", "1"}, {"LANTERNWEIR_SERVE", "1"}},
       0,
       {},
       true},
      {"headless without a domain",
       {"--headless"},
       {},
       1,
       {" headless: no identity on disk, creating one\n", "headless: no domain configured and none saved for identity "},
       true},
      {"headless bad forward", {"-headless", "-forward", "25"}, {}, 2, {"forward \"25\": want port=host:port\n"}, true},
      {"headless bad forward from the environment",
       {"--headless"},
       {{"LANTERNWEIR_FORWARD", "0=80"}},
       2,
       {"forward port 0: must be 1-65535\n"},
       true},
      {"headless with ssh and egress proxy",
       {"--headless", "--forward=25=8025", "--ssh", ":2222", "--egress-proxy", "127.0.0.1:0"},
       {},
       1,
       {"/ssh/authorized_keys: put the public keys allowed to attach there\n", "egress proxy: socks5 on 127.0.0.1:",
        " headless: forwards none -> 25→127.0.0.1:8025\n", "headless: no domain configured"},
       true},
      {"serve wins over headless",
       {"--headless", "--serve"},
       {},
       1,
       {"serve: --chain-name \"\" is not a domain\n"},
       true},
      {"serve checks its settings in order",
       {"--serve", "--chain-name", "up.example.com", "--chain-endpoint", "nowhere"},
       {},
       1,
       {"serve: --chain-endpoint \"nowhere\" is not ip:port\n"},
       true},
      {"serve bad pass", {"--serve", "--pass", "25"}, {}, 2, {"pass \"25\": want port:mode\n"}, true},
      {"serve bad pass from the environment",
       {"--serve"},
       {{"LANTERNWEIR_PASS", "25:ACME"}},
       2,
       {"pass \"25:ACME\": mode must be proxy+tempfail or acme\n"},
       true},
      {"serve egress without served domains",
       {"--serve", "--chain-name=up.example.com", "--chain-endpoint=192.0.2.1:51820"},
       {{"LANTERNWEIR_EGRESS", "false"}},
       1,
       {"serve: --egress needs --serve-domain: only named downstreams may leave through this host\n"},
       true},
      {"serve bad chain net", {"--serve", "--chain-net", "10.0.0.0"}, {}, 2, {"--chain-net: "}, true},
      {"serve bad chain net from the environment",
       {"--serve"},
       {{"LANTERNWEIR_CHAIN_NET", "nope"}},
       2,
       {"--chain-net: "},
       true},
      {"serve ignores a bad forward",
       {"--serve", "--forward", "25"},
       {{"LANTERNWEIR_CHAIN_NET", ""}},
       1,
       {"serve: --chain-name \"\" is not a domain\n"},
       true},
  };
  for (const auto& c : cases) {
    // A new home for each row, so an identity or token written by one run can't change the next;
    // the headless row that expects "no identity on disk" depends on it.
    Tmp home;
    auto env = c.env;
    env["HOME"] = home.path;
    Outcome o = run(c.args, env, home.path + "/stderr");
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    for (const auto& want : c.errHas)
      EXPECT_NE(o.err.find(want), std::string::npos) << c.name << ": " << want << "\n" << o.err;
    // Checks both directions: the banner must be the very first output where it is expected, and
    // must not open the output elsewhere.
    EXPECT_EQ(o.err.starts_with(banner()), c.bannered) << c.name << "\n" << o.err;
  }
}

// The run still ends with 1 because no domain is configured, but by then the base folder, the
// store and the token must exist.
TEST(EntryBinary, HeadlessOnAFreshHome) {
  Tmp home;
  Outcome o = run({"--headless"}, {{"HOME", home.path}}, home.path + "/stderr");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with(banner())) << o.err;
  EXPECT_NE(o.err.find(" headless: starting; identity=none domain=none registered=false\n"), std::string::npos) << o.err;
  std::string base = home.path + "/.local/state/LanternWeir";
  EXPECT_EQ(modeOf(base), 0755);
  EXPECT_EQ(modeOf(base + "/store"), 0755);
  EXPECT_EQ(modeOf(base + "/ui-token"), 0600);
  // Counts every byte of the file, so a trailing newline would make it 33.
  EXPECT_EQ(readFile(base + "/ui-token").size(), 32u);
}

// The fingerprint names an identity that doesn't exist yet, and its folder is created all the
// same. The modes tell the two levels apart: 0755 for the shared base, 0700 for the identity's own
// folder.
TEST(EntryBinary, IdentityFolderAndStateHome) {
  Tmp home;
  std::string state = home.path + "/state";
  Outcome o = run({"--identity", "0123456789abcdef", "--headless"}, {{"HOME", home.path}, {"XDG_STATE_HOME", state}},
                  home.path + "/stderr");
  EXPECT_EQ(o.status, 1) << o.err;
  std::string idDir = state + "/LanternWeir/identities/0123456789abcdef";
  EXPECT_EQ(modeOf(state + "/LanternWeir"), 0755);
  EXPECT_EQ(modeOf(idDir), 0700);
  EXPECT_EQ(modeOf(idDir + "/ui-token"), 0600) << "per-identity files live in the identity folder";
  EXPECT_EQ(modeOf(state + "/LanternWeir/store"), 0755) << "the store is shared in the base folder";
  // -1 means the path is absent: with XDG_STATE_HOME set, nothing may be written to the default
  // place under the home folder.
  EXPECT_EQ(modeOf(home.path + "/.local"), -1);
}

TEST(EntryBinary, FolderFailures) {
  Tmp home;
  // /dev/null is not a folder, so nothing can be created beneath it, whatever rights the tests run
  // with. The error output goes to the scratch folder because this HOME can't hold it.
  Outcome o = run({"--headless"}, {{"HOME", "/dev/null"}}, home.path + "/stderr");
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("data dir: ")) << o.err;
  EXPECT_EQ(o.err.find("lanternweir dev"), std::string::npos) << "no banner before the folders exist";

  // Puts a plain file where the identities folder belongs. writeFile creates the parents, so the
  // base folder is in place and the run gets past that step; the "identity dir: " prefix below
  // shows which one failed.
  writeFile(home.path + "/.local/state/LanternWeir/identities", "a file in the way");
  o = run({"--identity", "abc", "--headless"}, {{"HOME", home.path}}, home.path + "/stderr");
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("identity dir: ")) << o.err;
}

}  // namespace
}  // namespace lwmain
