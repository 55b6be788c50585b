// The hub under joiners: a hub served over TLS on loopback by
// lw_bench_hub_server (a process of its own, with a core stand-in that
// admits every join and forwards every chat to all members), and joiners of
// ours in this process speaking the signalling protocol over our WebSocket
// client.
//
// hub.join_to_admitted_p50/p99: 200 joins, each on a new connection, from
//   writing "join" to reading "admitted" (the TLS and WebSocket handshakes
//   come before; hub.dial_to_admitted_p99 counts them too).
// hub.chat_fanout_100_p50/p99: 100 members; one writes a chat, the core
//   sends it to all 100; from writing it to the last member reading it, 200
//   rounds after 10 of warm-up.
// hub.idle_conns_rss_per_conn, hub.idle_conns_threads_per_conn: a fresh hub
//   process, warmed up by 10 joins that leave again; (RSS with 1000 joined
//   idle members - RSS with none) / 1000, and the same for threads. The
//   allocator's share (heap used and held) and the rest of the resident
//   memory (thread stacks, mostly) are printed beside it per connection.
//
// Every wait is bounded; a figure that cannot be measured fails the run.
// `lw_bench_hub idle` measures the idle connections only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "base/context.h"
#include "base/fdlimit.h"
#include "base/trust.h"
#include "platform/http/websocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJoins = 200;
constexpr int kMembers = 100;
constexpr int kFanouts = 200, kFanoutWarmup = 10;
constexpr int kIdle = 1000, kIdleWarmup = 10;
constexpr int kDialers = 8;  // joins in flight at once while filling the idle set
constexpr auto kWait = 10s;  // any one step

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lw_bench_hub: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The hub process: started, asked for its figures over a pipe, ended by
// closing its input.
class HubProcess {
 public:
  HubProcess() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(LW_HUB_SERVER, LW_HUB_SERVER, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::istringstream l(Line());
    std::string word;
    l >> word >> port_ >> cert_;
    if (word != "listening") Die("the hub server did not start");
  }
  ~HubProcess() {
    close(to_);
    close(from_);
    for (int i = 0; i < 200; ++i) {  // ten seconds to close its connections
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string URL() const { return "wss://127.0.0.1:" + port_ + "/lanternweir/signal"; }
  const std::string& Cert() const { return cert_; }

  struct Stats {
    long rssKiB = 0, threads = 0, conns = 0, heapUsedKiB = 0, heapHeldKiB = 0;
  };
  Stats Ask() {
    if (write(to_, "stats\n", 6) != 6) Die("hub server input");
    std::istringstream l(Line());
    std::string word;
    Stats s;
    l >> word >> s.rssKiB >> s.threads >> s.conns >> s.heapUsedKiB >> s.heapHeldKiB;
    if (word != "stats") Die("hub server stats");
    return s;
  }

 private:
  std::string Line() {
    const auto end = Clock::now() + 30s;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) Die("hub server silent");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) Die("hub server ended");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, port_, cert_;
};

http::WebSocketPtr Dial(const std::string& url) {
  http::WSDialOptions o;
  o.ws.ping_interval = 0ms;  // the hub pings; these only answer
  o.ws.read_timeout = 0ms;   // idle members wait as long as the run
  auto ws = http::DialWebSocket(base::Context::Background(), url, o);
  if (!ws) Die("dial " + url + ": " + ws.error().Text());
  return *ws;
}

std::string JoinText(int i) {
  api::Join j;
  j.Token = "bench-invite-token";
  j.PubKey = "bench-key-" + std::to_string(i);
  j.Sig = "c2lnbmF0dXJlLW5vdC1jaGVja2VkLWJ5LXRoZS1odWI=";
  j.Nickname = "member" + std::to_string(i);
  return api::Encode(j);
}

// Reads until a message of the host's of the wanted kind arrives.
template <class T>
std::optional<T> ReadUntil(const http::WebSocketPtr& ws) {
  ws->SetReadDeadline(Clock::now() + kWait);
  while (true) {
    auto m = ws->ReadMessage();
    if (!m) return std::nullopt;
    auto msg = api::DecodeFromHost(m->second);
    if (!msg) continue;
    if (auto* t = std::get_if<T>(&*msg)) {
      ws->SetReadDeadline(std::nullopt);
      return *t;
    }
  }
}

// Dials, joins and waits to be admitted; returns the times from writing the
// join and from starting to dial.
struct Joined {
  http::WebSocketPtr ws;
  double joinMs = 0, dialMs = 0;
};
Joined Join(const std::string& url, int i) {
  const auto t0 = Clock::now();
  Joined j{Dial(url)};
  const auto t1 = Clock::now();
  if (auto st = j.ws->WriteText(JoinText(i)); !st) Die("write join: " + st.error().Text());
  if (!ReadUntil<api::Admitted>(j.ws)) Die("no admitted for join " + std::to_string(i));
  const auto t2 = Clock::now();
  j.joinMs = Ms(t2 - t1);
  j.dialMs = Ms(t2 - t0);
  return j;
}

void JoinToAdmitted(HubProcess& hub) {
  std::vector<double> join, dial;
  for (int i = 0; i < kJoins; ++i) {
    auto j = Join(hub.URL(), i);
    join.push_back(j.joinMs);
    dial.push_back(j.dialMs);
    (void)j.ws->Close();  // each join is a new connection; this one is done
  }
  std::printf("bench: hub.join_to_admitted_p50 %.2f ms\n", Percentile(join, 0.5));
  std::printf("bench: hub.join_to_admitted_p99 %.2f ms\n", Percentile(join, 0.99));
  std::printf("bench: hub.dial_to_admitted_p99 %.2f ms\n", Percentile(dial, 0.99));
  std::fflush(stdout);
}

// What the members read: for each round, how many have the line and when the
// last one got it.
struct Fanout {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got = std::vector<int>(kFanoutWarmup + kFanouts, 0);
  std::vector<Clock::time_point> last = std::vector<Clock::time_point>(kFanoutWarmup + kFanouts);
};

void ChatFanout(HubProcess& hub) {
  std::vector<http::WebSocketPtr> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(Join(hub.URL(), 1000 + i).ws);
  Fanout f;
  std::vector<std::thread> readers;
  for (auto& ws : members) {
    readers.emplace_back([&f, ws] {
      while (true) {
        auto m = ws->ReadMessage();  // ends when the run closes the member
        if (!m) return;
        const auto now = Clock::now();
        auto msg = api::DecodeFromHost(m->second);
        if (!msg) continue;
        auto* c = std::get_if<api::Chat>(&*msg);
        if (!c || !c->Text.starts_with("round ")) continue;
        const size_t round = std::stoul(c->Text.substr(6));
        if (round >= f.got.size()) continue;
        std::lock_guard lk(f.mu);
        if (++f.got[round] == kMembers) {
          f.last[round] = now;
          f.cv.notify_all();
        }
      }
    });
  }
  std::vector<double> lat;
  for (int r = 0; r < kFanoutWarmup + kFanouts; ++r) {
    const auto t0 = Clock::now();
    if (auto st = members[0]->WriteText(api::Encode(api::Chat{"member0", "round " + std::to_string(r)})); !st) {
      Die("write chat: " + st.error().Text());
    }
    std::unique_lock lk(f.mu);
    if (!f.cv.wait_for(lk, kWait, [&] { return f.got[r] == kMembers; })) {
      Die("round " + std::to_string(r) + " reached " + std::to_string(f.got[r]) + " members");
    }
    if (r >= kFanoutWarmup) lat.push_back(Ms(f.last[r] - t0));
  }
  for (auto& ws : members) (void)ws->Close();  // ends its reader
  for (auto& t : readers) t.join();
  std::printf("bench: hub.chat_fanout_100_p50 %.2f ms\n", Percentile(lat, 0.5));
  std::printf("bench: hub.chat_fanout_100_p99 %.2f ms\n", Percentile(lat, 0.99));
  std::fflush(stdout);
}

void IdleConns() {
  HubProcess hub;  // fresh: no memory left from the other runs
  base::SetExtraCAFile(hub.Cert());
  // A few joins first, so one-time costs (code paged in, the TLS context,
  // the first allocations) are in the base line.
  for (int i = 0; i < kIdleWarmup; ++i) (void)Join(hub.URL(), i).ws->Close();  // done with it
  for (int i = 0; i < 100 && hub.Ask().conns > 0; ++i) std::this_thread::sleep_for(50ms);
  const auto before = hub.Ask();
  if (before.conns != 0) Die("warm-up connections still open");

  const auto start = Clock::now();
  std::vector<http::WebSocketPtr> idle(kIdle);
  // Idle members still answer the hub's pings (a WebSocket answers them
  // while it reads), or the hub would drop them on a slow run.
  std::vector<std::thread> readers(kIdle);
  std::atomic<int> next{0};
  std::vector<std::thread> dialers;
  for (int d = 0; d < kDialers; ++d) {
    dialers.emplace_back([&] {
      for (int i = next++; i < kIdle; i = next++) {
        idle[i] = Join(hub.URL(), 2000 + i).ws;
        readers[i] = std::thread([ws = idle[i]] {
          while (ws->ReadMessage()) {
          }
        });
      }
    });
  }
  for (auto& t : dialers) t.join();
  std::fprintf(stderr, "%d members joined in %.1f s\n", kIdle, Ms(Clock::now() - start) / 1000);
  const auto after = hub.Ask();
  if (after.conns != kIdle)
    Die("hub holds " + std::to_string(after.conns) + " connections, not " + std::to_string(kIdle));
  std::printf("bench: hub.idle_conns_rss_per_conn %.1f KiB\n", double(after.rssKiB - before.rssKiB) / kIdle);
  std::printf("bench: hub.idle_conns_threads_per_conn %.2f threads\n", double(after.threads - before.threads) / kIdle);
  // Where it goes, per connection: the allocator's bytes in use and held,
  // and the rest of the resident memory (thread stacks, mostly).
  const double used = double(after.heapUsedKiB - before.heapUsedKiB) / kIdle;
  const double held = double(after.heapHeldKiB - before.heapHeldKiB) / kIdle;
  std::printf("bench: hub.idle_conns_heap_used_per_conn %.1f KiB\n", used);
  std::printf("bench: hub.idle_conns_heap_held_per_conn %.1f KiB\n", held);
  std::printf("bench: hub.idle_conns_other_rss_per_conn %.1f KiB\n",
              double(after.rssKiB - before.rssKiB) / kIdle - held);
  std::fflush(stdout);
  for (auto& ws : idle) (void)ws->Close();  // the run is over; ends its reader
  for (auto& t : readers) t.join();
  base::SetExtraCAFile(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (auto lim = base::RaiseOpenFileLimit(); !lim) Die(lim.error().Text());
  const bool idleOnly = argc > 1 && std::string_view(argv[1]) == "idle";
  if (!idleOnly) {
    HubProcess hub;
    base::SetExtraCAFile(hub.Cert());
    JoinToAdmitted(hub);
    ChatFanout(hub);
    base::SetExtraCAFile(std::nullopt);
  }
  IdleConns();
  return 0;
}
