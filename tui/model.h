// The whole full-screen interface as one value, Model, driven by the
// terminal framework's loop: Update takes every message (core events, the
// interface's own messages, keys, mouse, window size) and changes the model
// in place, returning at most one command; View draws it. The local interface
// runs it through Run; every SSH session builds a Model of its own.
//
// Where things are:
//   model.cpp  - building a Model, Update's routing, quitting, the version;
//   events.cpp - what each core event does to the mirror, the log and the stack;
//   keys.cpp   - key routing (global keys, modal, breadcrumb, screens);
//   nav.cpp    - the navigation stack, tabs and breadcrumb;
//   view.cpp   - the screen frame (header, body, footer) and shared drawing;
//   screens.cpp - the content of each screen;
//   logs.cpp   - the Logs tab and the log detail page;
//   dashboard.cpp - the Dashboard and its links;
//   account.cpp - the node record, pay and sign-up pages;
//   mouse.cpp  - clicks, wheel and scrollbar drags mapped to the rows drawn;
//   run.cpp    - the local program and its event pump.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "core/events.h"
#include "filepool/shortcuts.h"
#include "platform/desktop/clipboard.h"
#include "platform/term/term.h"
#include "tui/app_api.h"
#include "ui/theme/theme.h"
#include "wg/account.h"

namespace tui {

// Screen kinds.
enum ScreenKind : int {
  screenDashboard = 0,
  screenHost = 1,
  screenJoin = 2,
  screenPublic = 3,
  screenLogs = 4,
  screenConsole = 5,
  screenMember = 6,
  screenLogDetail = 7,
  screenCopy = 8,
  screenAddChannel = 9,
  screenChannelStatus = 10,
  screenJoinToken = 11,
  screenShortcuts = 12,
  screenShortcutRun = 13,
  screenSignUp = 14,
  screenPay = 15,
  screenMe = 16,
};

// Why a channel-status frame is shown.
enum StatusReason : int {
  statusJoining = 0,
  statusInactive = 1,
  statusRemoved = 2,
  statusDenied = 3,
  statusHostLost = 4
};

// What a console, shortcut list or shortcut run frame points into.
inline constexpr int fromHosted = 1;  // idx indexes channels
inline constexpr int fromJoined = 2;  // idx indexes joinedSessions

struct NavFrame {
  int kind = 0;
  int fromKind = 0;
  int idx = 0;
  int cursor = 0;
  int focus = 0;
  int sub = 0;
  std::string channelName;
  std::string domain;
  int statusReason = 0;
  std::string detail;
  bool operator==(const NavFrame&) const = default;
};
// A frame with only its numbers set.
inline NavFrame Frame(int kind, int fromKind = 0, int idx = 0, int cursor = 0) {
  NavFrame f;
  f.kind = kind;
  f.fromKind = fromKind;
  f.idx = idx;
  f.cursor = cursor;
  return f;
}

struct LogEntry {
  base::SysTime at{};
  std::string text;
  uint16_t chID = 0;
  std::string domain;
  std::string link;
  // What copying the line copies.
  const std::string& CopyText() const { return link.empty() ? text : link; }
};

struct InFlightJoin {
  std::string token;
  std::string domain;
  std::string channelName;
  uint16_t channelID = 0;
  uint16_t localPort = 0;
  bool isRetry = false;
  int retryAttempt = 0;
  bool operator==(const InFlightJoin&) const = default;
};

// A scrollbar drag in progress.
struct DragScroll {
  bool active = false;
  int page = 0;
  int subPane = 0;
  int viewportTop = 0;
  int viewportH = 0;
};

// A confirmation: the question, the step it asks about ("kick",
// "deleteChannel", "leaveSession", "forgetHistory"), what the step acts on,
// and whether it is drawn as dangerous.
struct ConfirmData {
  std::string msg, action, target;
  bool danger = false;
  bool operator==(const ConfirmData&) const = default;
};

// The open modal; kind 0 = none. Every close sets the whole record to zero.
struct ModalState {
  int kind = 0;
  ConfirmData confirm;  // kind 2 only
  bool operator==(const ModalState&) const = default;
};
inline constexpr int modalNone = 0, modalDomain = 1, modalConfirm = 2, modalPublicTarget = 3, modalChannelTarget = 4;

// One item of the action bar on the last row; an item without an action is
// drawn but ignores clicks.
// A folder the add-channel form can start a channel from; the first option
// ("Empty") has no folder.
struct SourceOpt {
  std::string label, dir;
  bool operator==(const SourceOpt&) const = default;
};

// One row of a console's member list.
struct ConsoleMember {
  std::string nick, pubKeyB64;
  bool isSelf = false, isHost = false, isPending = false;
  std::string remoteAddr, transport;
  bool operator==(const ConsoleMember&) const = default;
};

struct FooterItem {
  std::string key, label, action;
};

// The bar drawn from its items, and the action of the item drawn at a column
// (counted from 0; empty when none).
std::string RenderFooter(const theme::Theme& th, const std::vector<FooterItem>& items);
std::string FooterHit(const std::vector<FooterItem>& items, int x);

// ---- the interface's own messages ----
struct RetryJoinMsg {
  std::string token, domain;
  uint16_t channelID = 0, localPort = 0;
  int attempt = 0;
};
struct ClipboardMsg {
  std::string text;
};
// The paced start-up rejoin: one join leaves per message.
struct RejoinPaceMsg {};

// Rejoin delay for attempt n (5, 10, 20, 40, 60 s; n <= 0 counts as 1).
std::chrono::seconds RetryDelay(int attempt);
// The start-up rejoin sends one join per pace step, and no more while this
// many of its joins are unanswered, so the core's 16-slot queue always has
// room for them and for the user's own commands.
inline constexpr auto kRejoinPace = std::chrono::milliseconds(100);
inline constexpr size_t kRejoinUnanswered = 4;

// ---- joining: the rejoins after a lost host and the join form ----
// A rejoin of a lost host waiting for its timer: which channel, which attempt
// comes next, and when (the model's monotonic clock).
struct RejoinWait {
  std::string domain;
  uint16_t chID = 0;
  int attempt = 0;
  term::Clock::time_point at{};
};
// Redraws the rejoin countdowns once a second while any rejoin waits.
struct RejoinClockMsg {};
inline constexpr int kRejoinAttempts = 5;
// The join form's local port: 1-65535 as typed (blanks around allowed); any
// other text means any free port (0).
uint16_t JoinPortValue(std::string_view text);

// Version text and release channel shown by the header; set once by the
// entry before any interface runs.
void SetVersion(std::string v);
void SetChannel(std::string c);
const std::string& Version();
const std::string& ReleaseChannel();

// Free helpers shared by the screens.
// A channel's local target: the text trimmed and normalised (a bare port
// becomes 127.0.0.1:port); nullopt when it is not a usable target.
std::optional<std::string> ChannelTarget(std::string_view text);
std::vector<std::string> Wrap(std::string_view text, int width);  // widths in bytes
std::string HumanBytes(int64_t n);
std::string PublicDisplay(std::string_view target);
std::string PadVisual(std::string_view s, int w);
// The shortest decimal that reads back as v, in exponent form (1e+06) when
// its exponent is below -4 or at least 6.
std::string ShortNumber(double v);
// The token inside a deep link: the URL's "token", else its "t", else the
// rest of the first "--token=" or "--t=" argument; empty when none.
std::string DeeplinkToken(std::string_view url, const std::vector<std::string>& args);
// A refused registration's error, or one found once the record was published.
core::Err AttemptErr(const core::DomainStatus& st);
std::vector<core::JoinHistoryEntry> ClearWasActiveByDomain(std::vector<core::JoinHistoryEntry> h,
                                                           const std::string& domain, uint16_t chID);
std::vector<core::JoinHistoryEntry> UpsertHistory(const std::vector<core::JoinHistoryEntry>& h,
                                                  core::JoinHistoryEntry e);
// The clip every scrolling screen uses: exactly h rows, with a scrollbar in
// the last column when the lines do not fit (or `track` is set).
std::string ClipWithScrollbar(const std::vector<std::string>& lines, int first, int h, int w, bool track, bool noGap,
                              const term::Style& thumb, const term::Style& trackStyle);
std::vector<std::string> ClipWithScrollbarLines(const std::vector<std::string>& lines, int first, int h, int w,
                                                bool track, bool noGap, const term::Style& thumb,
                                                const term::Style& trackStyle);

// ---- the node's answers: node record and pay pages (account.cpp) ----
// What the node holds about the registered domain: the answer as it came.
struct MeState {
  std::string domain;
  std::string raw;
  core::Err err;
  bool loaded = false;  // an answer or a failure for `domain` has arrived
  int scroll = 0;
};
struct MeMsg {
  std::string domain, raw;
  core::Err err;
};
// The payment details of one domain, kept for the session.
struct PayState {
  wg::PayInfo info;
  core::Err err;
  bool loaded = false;
};
struct PayInfoMsg {
  std::string domain;  // the key that was asked
  wg::PayInfo info;
  core::Err err;
};
// The node record's rows: (key, value); the key is empty for event lines.
std::vector<std::pair<std::string, std::string>> MeRows(std::string_view raw);
// A shortest "%g": exponent form below 1e-4 and from 1e6 up ("1e+06").
std::string ShortestG(double x);
// The JSON text re-indented by two blanks per level, every token kept as
// written (key order, number text); nullopt when it is not one JSON value.
std::optional<std::string> ReindentJSON(std::string_view raw);

// ---- the dashboard (dashboard.cpp) ----
// A clickable link: the dashboard line, its first display column, its width.
struct DashboardLink {
  int row = 0, col = 0, length = 0;
  std::string url;
  bool operator==(const DashboardLink&) const = default;
};
// The text with its URLs underlined as links found on line `row` from
// display column `col`; the rest drawn dim.
std::pair<std::string, std::vector<DashboardLink>> StyleWithURLs(const theme::Theme& th, std::string_view text,
                                                                 int row, int col);
// Hands the url to the system opener without waiting; reports nothing.
term::Cmd OpenURLCmd(std::string url);

struct Model {
  // ---- core mirror ----
  AppPtr app;
  core::IdentityPtr id;
  core::TokenPtr tok;
  core::DomainStatus domainSt;
  std::vector<core::Channel> channels;
  core::WGStatus wgSt = core::WGStatus::Idle;
  std::string wgIP;
  core::Err wgErr;
  std::string listenAddr;
  std::string uiToken;
  core::Err regErr;
  std::vector<core::JoinedSession> joinedSessions;
  std::vector<core::JoinHistoryEntry> joinHistory;
  std::vector<core::EvJoinRequest> pendingJoiners;
  std::vector<InFlightJoin> inFlightJoin;
  std::string joinStatus;
  bool autoRejoinDone = false;
  std::vector<LogEntry> logs;
  std::map<std::string, std::string> peerTransport;
  // Start-up rejoins not sent yet (paced, see kRejoinPace).
  std::vector<core::JoinHistoryEntry> rejoinQueue;
  std::vector<std::string> rejoinSent;  // tokens the start-up rejoin has sent
  bool rejoinTicking = false;

  // ---- screen and appearance ----
  int height = 0, width = 0;
  theme::Theme th;
  term::RendererPtr r;
  bool restart = false;
  bool remote = false;

  // ---- navigation and selection ----
  std::vector<NavFrame> nav;
  int hostedCursor = -1;
  int joinedCursor = -1;
  int logCursor = -1;
  int dashboardScroll = 0;
  int breadcrumbCursor = -1;
  int lastClickRow = -1;
  term::Clock::time_point lastClickAt{};
  DragScroll dragScroll;
  ModalState modal;

  // ---- forms and inputs ----
  term::TextInput domainInput, chanName, chanAddr, joinInput, joinPort, consoleInput, editTargetInput,
      publicTargetInput;
  std::string domainErr;
  bool chanP2P = false;
  int chanField = 0, joinField = 0;
  std::vector<SourceOpt> chanSourceOpts;
  int chanSourceIdx = 0;
  uint16_t editingChannelID = 0;
  public_::Config publicCfg;
  int publicCursor = 0;
  int editingPublicField = 0;
  std::string copyViewText;

  // ---- the clipboard (tests put their own tools and device here) ----
  desktop::ClipboardTools clipTools = desktop::DefaultClipboardTools();
  std::string clipTty = "/dev/tty";

  // ---- clocks (tests put virtual ones here) ----
  std::function<term::Clock::time_point()> monoNow = [] { return term::Clock::now(); };
  std::function<base::SysTime()> wallNow = [] { return base::Now(); };

  // ---- the program ----
  term::Cmd Init() { return {}; }
  term::Cmd Update(const term::Msg& m);
  std::string View() const;

  // ---- core events and own messages (events.cpp) ----
  term::Cmd OnEvent(const core::Event& e);
  term::Cmd OnRetryJoin(const RetryJoinMsg& m);
  term::Cmd OnRejoinPace();
  void Log(std::string text, uint16_t chID = 0, std::string domain = "", std::optional<base::SysTime> at = {},
           std::string link = "");
  void AddInFlightJoin(const std::string& token, uint16_t localPort);
  term::Cmd RetryAfter(std::chrono::seconds d, RetryJoinMsg m) const;
  term::Cmd replaceChannel(const core::Channel& ch);
  term::Cmd onSessionEnded(const std::string& domain, uint16_t chID, int reason);
  term::Cmd onJoined(const core::JoinedSession& s);
  term::Cmd onDenied(const core::EvJoinDenied& e);

  // ---- keys (keys.cpp) ----
  term::Cmd OnKey(const term::KeyMsg& k);
  term::Cmd Quit();
  bool FormOnTop() const;
  term::Cmd ScreenKey(const term::KeyMsg& k);
  term::Cmd TabKey(const term::KeyMsg& k);
  term::Cmd CopyViewUpdate(const term::KeyMsg& k);

  // ---- clipboard and copy view (copy.cpp) ----
  // Sessions served over SSH never touch this machine's clipboard.
  bool ClipboardWrite(std::string_view text) const;
  std::string ReadClipboard() const;
  // What ctrl+c copies here and what it is called; both empty when nothing.
  std::pair<std::string, std::string> CopyContextual() const;
  bool PasteIntoFocusedField();
  void CopyKey();
  void PasteKey();
  term::Cmd EnterCopyView(std::string text);
  term::Cmd ClipboardCmd(std::string text) const;
  std::string ViewCopyView() const;

  // ---- modal forms and confirmations (forms.cpp) ----
  term::Cmd UpdateModal(const term::KeyMsg& k);
  term::Cmd OpenDomainModal();
  term::Cmd OpenPublicTargetModal(int row);
  term::Cmd OpenChannelTargetModal(int i);
  term::Cmd FormTypeChar(const term::KeyMsg& k);
  void FormConfirm();
  void CloseModal();
  std::string ViewDomainModal() const;
  // The input of the open form; null for kinds 0 and 2.
  term::TextInput* ModalInput();
  void OpenConfirm(std::string msg, std::string action, std::string target, bool danger);
  void UpdateConfirm(const term::KeyMsg& k);
  void ExecuteConfirmedAction();
  std::string ViewConfirmContent() const;
  // The nearest console frame from the top of the stack down; -1 when none.
  int ConsoleFrame() const;
  void RemovePending(const std::string& remoteAddr);
  // Leaves joined session idx: the core is told, the Join tab is shown.
  void LeaveSession(int idx);

  // ---- the Join tab, channel status (join.cpp) and join form (join_token.cpp) ----
  std::vector<RejoinWait> rejoinWaits;
  bool rejoinClockTicking = false;
  // Records a scheduled rejoin and returns its timer with the countdown's.
  term::Cmd ScheduleRejoin(std::chrono::seconds d, RetryJoinMsg m);
  term::Cmd OnRejoinClock();
  const RejoinWait* FindRejoinWait(const std::string& domain, uint16_t chID) const;
  std::string RejoinNote(const RejoinWait& w) const;
  // "relay" or "peer to peer": how the session's traffic reaches the host.
  std::string SessionTransport(const core::JoinedSession& s) const;
  term::Cmd JoinKey(const term::KeyMsg& k);
  term::Cmd OpenJoinedOrRejoin();
  void OpenForgetHistory();
  std::vector<FooterItem> JoinFooter() const;
  void WritePendingRow(std::string& b, bool selected, const InFlightJoin& f) const;
  std::string ViewJoin() const;
  std::string ViewChannelStatus() const;
  term::Cmd OpenJoinChannel();
  term::Cmd JoinTokenUpdate(const term::KeyMsg& k);
  term::Cmd JoinTokenTabField(bool back);
  term::Cmd JoinTokenConfirm();
  void ClearJoinToken();
  void CloseJoinToken();
  std::string ViewJoinToken() const;

  // ---- the Host tab and the add-channel form (host.cpp) ----
  term::Cmd HostKey(const term::KeyMsg& k);
  std::vector<FooterItem> HostFooter() const;
  std::string ViewHost() const;
  term::Cmd OpenAddChannel();
  term::Cmd AddChannelUpdate(const term::KeyMsg& k);
  term::Cmd AddChannelTabField(bool back);
  void AddChannelConfirm();
  void CloseAddChannel();
  std::vector<SourceOpt> CollectSourceOptions() const;
  std::vector<FooterItem> AddChannelFooter() const;
  std::string ViewAddChannel() const;

  // ---- the channel console (console.cpp) ----
  uint16_t FrameChID(const NavFrame& f) const;
  std::string FrameDomain(const NavFrame& f) const;
  // The log entries of one channel and their positions in `logs`.
  std::pair<std::vector<LogEntry>, std::vector<int>> LogsForChannel(uint16_t chID, const std::string& domain) const;
  bool MemberPaneVisible() const { return width - 2 >= 50; }
  std::vector<ConsoleMember> ConsoleMembersFor(const NavFrame& f) const;
  std::string ViewConsole() const;
  std::string RenderConsoleFrame(const NavFrame& f) const;
  std::string RenderInactiveChannelView(const NavFrame& f) const;
  // A channel's log lines, newest last, within `budget` lines of `w` columns.
  std::vector<std::string> RenderConsoleLogPane(const std::vector<LogEntry>& entries, int cursor, int budget,
                                                int w) const;

  // ---- console keys, input and slash commands (console_input.cpp) ----
  term::Cmd ConsoleUpdate(const term::KeyMsg& k);
  void PopConsole();
  void OpenMemberPage();
  term::Cmd ProcessConsoleInput();
  term::Cmd ConsoleSlash(const std::vector<std::string>& words, const NavFrame& f);
  std::vector<FooterItem> ConsoleFooter() const;

  // ---- the member page (member.cpp) ----
  // The member the page at the top shows; nullopt when there is none.
  std::optional<ConsoleMember> PageMember() const;
  std::string ViewMember() const;
  term::Cmd MemberUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> MemberFooter() const;

  // ---- the public routing page (public.cpp) ----
  std::string ViewPublic() const;
  term::Cmd PublicUpdate(const term::KeyMsg& k);

  // ---- shortcuts and shortcut runs (shortcuts.cpp) ----
  // A channel's shortcuts as its folder holds them now; host-only ones are
  // left out of a joined channel's list.
  struct FrameShortcuts {
    std::string folder;
    bool hosted = false;
    std::vector<filepool::Shortcut> shortcuts;
    std::map<std::string, filepool::ShortcutOverride> overrides;
  };
  FrameShortcuts LoadShortcutsForFrame(const NavFrame& f) const;
  std::string ViewShortcuts() const;
  int ShortcutsScrollY(int count) const;
  term::Cmd ShortcutsUpdate(const term::KeyMsg& k);
  std::string ViewShortcutRun() const;
  term::Cmd ShortcutRunUpdate(const term::KeyMsg& k);
  // Sends CmdRunShortcut for `name` in f's channel; nothing when f is stale.
  void DispatchShortcut(const std::string& name, const NavFrame& f);

  // ---- navigation (nav.cpp) ----
  bool IsHost() const;
  std::vector<std::pair<std::string, int>> RoleTabs() const;
  std::string NavHint() const;
  const NavFrame& NavTop() const { return nav.back(); }
  void PushFrame(NavFrame f);
  void PopFrame();
  void SetRootTab(int kind);
  void TabByNumber(int n);
  void CycleTab(int dir);
  void EnsureRootValid();
  std::string ScreenTitle(const NavFrame& f) const;
  term::Cmd DoOpenConsole(int fromKind, int idx);
  bool ConsoleIsInteractiveFor(const NavFrame& f) const;
  term::Cmd OpenConsoleForChID(uint16_t chID, const std::string& domain);
  std::vector<core::JoinHistoryEntry> FilteredHistory() const;
  // Breadcrumb keys: true when the key was taken; *cmd is its command.
  bool BreadcrumbKey(const term::KeyMsg& k, term::Cmd* cmd);
  // Blurs every input; used when the screen under them goes away.
  void BlurInputs();

  // ---- drawing (view.cpp, screens.cpp) ----
  std::string RenderHeader() const;
  std::string RenderTabBar() const;
  std::string RenderBreadcrumb() const;
  int BreadcrumbHitTest(int x) const;
  std::string RenderContent() const;
  std::string WgDot() const;
  std::vector<base::Error> RegErrs() const;
  std::vector<std::string> ErrRows(int indent, const base::Error& e) const;
  void WriteHostedRow(std::string& b, bool selected, const core::Channel& ch) const;
  void WriteSessionRow(std::string& b, bool selected, const core::JoinedSession& s) const;
  void WriteHistoryRow(std::string& b, bool selected, const core::JoinHistoryEntry& e) const;
  std::vector<FooterItem> CurrentFooterItems() const;
  std::string RenderActionBar() const;
  std::string FooterHitTest(int x) const;
  term::Cmd DispatchFooterAction(const std::string& action);
  // The lists' viewport: max(height - 4, 1) rows.
  int ViewportRows() const { return height - 4 < 1 ? 1 : height - 4; }

  // ---- mouse (mouse.cpp) ----
  term::Cmd HandleMouse(const term::MouseMsg& m);
  void HandleWheel(bool up);
  struct ScrollHit {
    int top = 0, h = 0, subPane = 0;
    bool hit = false;
  };
  ScrollHit ScrollbarHitTest(int x, int y) const;
  void ApplyScrollDrag(int y);
  std::vector<int> HostedDisplayOrder() const;
  std::vector<int> HostRowMap() const;
  std::vector<int> JoinRowMap() const;
  std::vector<int> LogRowMapForLogs(int budget, int width) const;
  int HostScrollY() const;
  int JoinScrollY() const;
  int LogsScrollY(int rows) const;
  int JoinListLen() const;

  // ---- logs, dashboard, node record, pay and sign-up pages ----
  MeState me;
  std::map<std::string, PayState> pay;
  // How long one node query may take (tests shorten them).
  std::chrono::milliseconds meLimit{15000}, payLimit{10000};

  // logs.cpp
  std::string ChannelNameForID(uint16_t chID, const std::string& domain) const;
  std::vector<std::string> RenderLogPane(const std::vector<LogEntry>& entries, int cursor, int budget, int w,
                                         bool chanCol) const;
  std::string ViewLogs() const;
  term::Cmd LogsUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> LogsFooter() const;
  std::string ViewLogDetail() const;
  term::Cmd LogDetailUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> LogDetailFooter() const;
  // dashboard.cpp
  std::pair<std::vector<std::string>, std::vector<DashboardLink>> BuildDashboard() const;
  std::string ViewDashboard() const;
  int DashboardScrollMax() const;
  std::string DashboardClickAt(int y, int x) const;
  term::Cmd DashboardUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> DashboardFooter() const;
  // account.cpp
  term::Cmd OpenMe(const std::string& domain);
  term::Cmd FetchMeCmd(const std::string& domain) const;
  void OnMe(const MeMsg& m);
  std::vector<std::string> MeLines() const;
  int MeViewportH() const { return ViewportRows(); }
  std::string ViewMe() const;
  term::Cmd MeUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> MeFooter() const;
  term::Cmd OpenPay(std::string_view domain);
  term::Cmd FetchPayCmd(const std::string& key) const;
  void OnPayInfo(const PayInfoMsg& m);
  const PayState& PayFor(const std::string& key) const;
  std::string ViewPay() const;
  std::string PayQR(const std::string& link, int used) const;
  term::Cmd PayUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> PayFooter() const;
  std::string ViewSignUp() const;
  term::Cmd SignUpUpdate(const term::KeyMsg& k);
  std::vector<FooterItem> SignUpFooter() const;
  // Copies a text; when the clipboard cannot take it, the copy view shows it.
  term::Cmd CopyOrShow(const std::string& text);
};

// NewModelFor: the model of one interface program over the App, with the
// theme bound to `r` (null: standard output's renderer).
Model NewModelFor(AppPtr app, term::RendererPtr r);

// Run: the local interface on the terminal `ttyFd` (-1: standard input and
// output) until the user quits; returns the restart flag.
base::Result<bool> Run(AppPtr app, int ttyFd);

}  // namespace tui
