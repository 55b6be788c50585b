/*
 * Connects the launcher to the desktop: it builds the commands that open a program in a terminal
 * window and registers the launcher as handler of a URL scheme. RegisterURLScheme gathers the
 * executable path, the home folder and the registering tool, then hands them to the macOS or the
 * Linux variant. Both variants write their files first and run the system's tool last, because the
 * tool refers to what was just written. Text passes through shell, AppleScript, XML or
 * desktop-entry quoting depending on where it ends up, and the order of nested quoting matters.
 */
#include "launcher/src/core/desktop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "launcher/src/core/launch.h"

namespace launcher {

namespace {

constexpr std::string_view kBundlePrefix = "net.lanternweir";

}  // namespace

namespace {

// Runs a program (a bare name is looked up on PATH) to its end with the
// launcher's standard streams closed.
base::Status RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // A name that contains a slash is taken as a path and not looked up, which also holds for
  // results of FindOnPath.
  std::string path = program.find('/') == std::string::npos ? FindOnPath(program) : program;
  if (path.empty()) return base::Failf("{}: not found on PATH", program);
  auto c = StartChild(path, args, {}, "/", false);
  if (!c) return base::Fail(c.error());
  int st = c->Wait();
  // A non-zero exit becomes an error here, and the registration functions put the tool's name in
  // front of it.
  if (st != 0) return base::Failf("exit status {}", st);
  return {};
}

}  // namespace

// Returns the first match in PATH order, or an empty string when there is none. The result always
// contains a slash, even for a match in the current folder.
std::string FindOnPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  // The fallback serves only when PATH is not set at all; a PATH that is set but empty counts as
  // one empty entry.
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the end so that a trailing colon still yields its empty entry: for
  // "/bin:" the last round starts at 5, the length, and tries "./name".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

namespace {

// Quotes the words one by one, so blanks inside a word survive: /opt/a b with the argument x gives
// '/opt/a b' 'x'.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = ShQuote(exe);
  for (const auto& a : args) line += " " + ShQuote(a);
  return line;
}

// A desktop-entry argument. A path without reserved characters stays bare:
// xdg-open's own fallback reads Exec by splitting at blanks and does not
// remove quotes. Otherwise it is double-quoted with ", `, $ and \ escaped,
// then the string value's own escaping doubles every backslash; % is
// doubled for Exec either way.
std::string DesktopQuote(std::string_view s) {
  // An empty string takes the quoted branch, since a bare one would vanish from the line.
  if (!s.empty() && s.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string_view::npos) {
    std::string bare;
    for (char ch : s) bare += ch == '%' ? std::string("%%") : std::string(1, ch);
    return bare;
  }
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') q += '\\';
    q += ch;
  }
  q += '"';
  // The second pass works on the quoted text, so backslashes added above are doubled as well: a$b
  // becomes "a\$b" and then "a\\$b".
  std::string out;
  for (char ch : q) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '%') out += "%%";
    else out += ch;
  }
  return out;
}

}  // namespace

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote cannot
// be escaped there, so it closes the string, adds a double-quoted quote and opens it again: it's
// becomes 'it'"'"'s'. Empty text gives '', which is still a word of its own.
std::string ShQuote(std::string_view s) {
  std::string o = "'";
  for (char ch : s) {
    if (ch == '\'') o += "'\"'\"'";
    else o += ch;
  }
  return o + "'";
}

// Replaces character by character in one pass, so the & of an entity just written is not escaped
// again.
std::string XMLEscape(std::string_view s) {
  std::string o;
  for (char ch : s) {
    switch (ch) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += ch;
    }
  }
  return o;
}

// Lower-cases the name and turns blanks and slashes into dashes: "My App" gives
// net.lanternweir.my-app. The Linux variant uses the result as a file name, where a slash would
// mean a folder.
std::string BundleIdentifier(std::string_view appName) {
  std::string n = base::ToLower(appName);
  for (char& ch : n) {
    if (ch == ' ' || ch == '/' || ch == '\\') ch = '-';
  }
  return std::string(kBundlePrefix) + "." + n;
}

// Two layers of quoting: the command line is first quoted for the shell, then backslashes and
// double quotes are escaped for the AppleScript string around it. AppleScript undoes its layer
// first, so the shell in the terminal sees the text CommandLine produced.
Command WrapInTerminalDarwin(const std::string& exe, const std::vector<std::string>& args) {
  std::string script;
  for (char ch : CommandLine(exe, args)) {
    if (ch == '\\' || ch == '"') script += '\\';
    script += ch;
  }
  return {"/usr/bin/osascript", {"-e", "tell application \"Terminal\" to do script \"" + script + "\""}};
}

base::Result<Command> WrapInTerminalLinux(const std::string& terminal, const std::string& exe,
                                          const std::vector<std::string>& args) {
  if (terminal.empty()) return base::Fail("no terminal emulator found (x-terminal-emulator)");
  // The shell drops the variable so the started program does not inherit it, and exec then puts
  // that program in the shell's place. The command is a single argument after -c, so the shell is
  // what splits it.
  return Command{terminal,
                 {"-e", "/bin/sh", "-c", "unset LANTERNWEIR_HAS_TERMINAL; exec " + CommandLine(exe, args)}};
}

base::Result<Command> WrapInTerminal(const std::string& exe, const std::vector<std::string>& args) {
#if defined(__APPLE__)
  return WrapInTerminalDarwin(exe, args);
#else
  return WrapInTerminalLinux(FindOnPath("x-terminal-emulator"), exe, args);
#endif
}

// Builds a small app bundle under ~/Applications whose executable is a shell script that starts
// the launcher, then registers the bundle. An existing folder is reused and the script and
// Info.plist are written again on each call. A failure returns at once and leaves what was already
// written.
base::Status RegisterURLSchemeDarwin(const SchemeTarget& t, std::string_view scheme, std::string_view appName) {
  if (t.launcherPath.empty()) return base::Fail("get executable path: unknown");
  if (t.home.empty()) return base::Fail("get home dir: $HOME is not defined");
  std::string name(appName);
  std::string bundle = t.home + "/Applications/" + name + ".app";
  std::string macos = bundle + "/Contents/MacOS";
  // Creates the bundle and Contents folders on the way, so Info.plist below has a place to go.
  if (auto st = base::MkdirAll(macos, 0755); !st) return base::Fail(base::Prefix("create app bundle: ", st.error()));
  // Single quotes: nothing in the path is expanded by the shell.
  std::string wrapper = "#!/bin/sh\nexec " + ShQuote(t.launcherPath) + " \"$@\"\n";
  // The file name must equal CFBundleExecutable in the plist, or the system would not find the
  // program to start; the mode makes it executable.
  if (auto st = base::WriteInPlace(macos + "/" + name, wrapper, 0755); !st)
    return base::Fail(base::Prefix("write wrapper: ", st.error()));
  // Only the plist gets the escaped name; file paths use the plain one.
  std::string n = XMLEscape(name);
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" + XMLEscape(BundleIdentifier(name)) + "</string>\n"
      "\t<key>CFBundleName</key>\n\t<string>" + n + "</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>" + n + "</string>\n"
      "\t<key>CFBundleURLTypes</key>\n\t<array>\n\t\t<dict>\n"
      "\t\t\t<key>CFBundleURLName</key>\n\t\t\t<string>" + n + " URL</string>\n"
      "\t\t\t<key>CFBundleURLSchemes</key>\n\t\t\t<array>\n\t\t\t\t<string>" + XMLEscape(scheme) +
      "</string>\n\t\t\t</array>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
  if (auto st = base::WriteInPlace(bundle + "/Contents/Info.plist", plist, 0644); !st)
    return base::Fail(base::Prefix("write Info.plist: ", st.error()));
  if (auto st = RunProgram(t.registrar, {"-f", bundle}); !st) return base::Fail(base::Prefix("lsregister: ", st.error()));
  return {};
}

// The %u is added after quoting because DesktopQuote doubles percent signs; the desktop replaces
// it with the link that was opened.
std::string DesktopEntry(const std::string& launcherPath, std::string_view scheme, std::string_view appName) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nMimeType=x-scheme-handler/{};\nNoDisplay=true\n"
      "Terminal=false\n",
      appName, DesktopQuote(launcherPath), scheme);
}

// Writes a desktop entry to the user's applications folder and makes it the default handler for
// the scheme. The entry must exist before the tool runs, since the tool is given only its file
// name.
base::Status RegisterURLSchemeLinux(const SchemeTarget& t, std::string_view scheme, std::string_view appName) {
  if (t.launcherPath.empty()) return base::Fail("get executable path: unknown");
  std::string dataHome = t.dataHome;
  // Home is needed only when no data folder is given, so an empty home is an error in this branch
  // alone.
  if (dataHome.empty()) {
    if (t.home.empty()) return base::Fail("get home dir: $HOME is not defined");
    dataHome = t.home + "/.local/share";
  }
  std::string apps = dataHome + "/applications";
  if (auto st = base::MkdirAll(apps, 0755); !st) return base::Fail(base::Prefix("create app bundle: ", st.error()));
  std::string id = BundleIdentifier(appName) + ".desktop";
  if (auto st = base::WriteInPlace(apps + "/" + id, DesktopEntry(t.launcherPath, scheme, appName), 0644); !st)
    return base::Fail(base::Prefix("write wrapper: ", st.error()));
  if (auto st = RunProgram(t.registrar, {"default", id, "x-scheme-handler/" + std::string(scheme)}); !st)
    return base::Fail(base::Prefix("xdg-mime: ", st.error()));
  if (!t.updateDatabase.empty()) {
    std::string db = t.updateDatabase.find('/') == std::string::npos ? FindOnPath(t.updateDatabase) : t.updateDatabase;
    if (!db.empty()) (void)RunProgram(db, {apps});  // only a cache: lookups work without it
  }
  return {};
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not end the text with a zero byte, so the string is built from the returned
  // length.
  return std::string(buf, size_t(n));
}

base::Status RegisterURLScheme(std::string_view scheme, std::string_view appName) {
  SchemeTarget t;
  t.launcherPath = SelfPath();
  const char* h = std::getenv("HOME");
  t.home = h ? h : "";
#if defined(__APPLE__)
  t.registrar = "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
  return RegisterURLSchemeDarwin(t, scheme, appName);
#else
  const char* d = std::getenv("XDG_DATA_HOME");
  // An unset variable becomes an empty string, which makes the Linux variant use ~/.local/share.
  t.dataHome = d ? d : "";
  t.registrar = FindOnPath("xdg-mime");
  // Checked before the Linux variant is called, so a missing tool leaves no desktop entry behind.
  if (t.registrar.empty()) return base::Fail("xdg-mime: not found on PATH");
  return RegisterURLSchemeLinux(t, scheme, appName);
#endif
}

}  // namespace launcher
