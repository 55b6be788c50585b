#include "api/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/taskgroup.h"
#include "platform/net/net.h"
#include "relay/dctransport.h"

namespace api {
namespace {

std::string ReadLoopExited(std::string_view prefix, const std::string& target, std::string_view reason) {
  return fmt::format("{}{} read loop exited: {} — closing DC", prefix, target, reason);
}

// One channel's datagrams and its connected UDP socket.
struct UDPBridge {
  webrtc::DataChanPtr dc;
  std::string target;
  BridgeLog log;
  net::UDPConnPtr sock;
  base::TaskGroup tasks;  // the reader; declared last, so it ends first

  ~UDPBridge() {
    (void)sock->Close();  // ends the reader if the channel never reported its close
    tasks.Close();
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(kUDPBridgeReadBuffer);
    while (true) {
      auto n = sock->Read(buf);
      if (!n) {
        log(ReadLoopExited("dc bridge ", target, n.error().Text()));
        dc->Close();
        (void)sock->Close();  // a second close only fails
        return;
      }
      (void)dc->Send(std::span<const uint8_t>(buf.data(), *n));  // a datagram may be lost
    }
  }
};

// One channel and its TCP connection.
struct TCPBridge {
  webrtc::DataChanPtr dc;
  std::string target;
  BridgeLog log;
  net::ConnPtr conn;
  bool writeFailed = false;  // touched by the message handler only
  base::TaskGroup tasks;

  ~TCPBridge() {
    (void)conn->Close();
    tasks.Close();
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(kTCPBridgeReadSize);
    std::string reason;
    while (true) {
      auto n = conn->Read(buf);
      if (!n) {
        reason = n.error().Text();
        break;
      }
      if (*n == 0) {
        reason = "EOF";
        break;
      }
      if (auto st = dc->Send(std::span<const uint8_t>(buf.data(), *n)); !st) {
        reason = "dc send: " + st.error().Text();
        break;
      }
    }
    log(ReadLoopExited("tcp dc bridge ", target, reason));
    dc->Close();
    (void)conn->Close();  // may already be closed by the channel's close
  }
};

// Starts a bridge's reader when the channel opens; a reader that cannot start
// ends the bridge as a failed read would.
template <typename Bridge>
void StartReaderOnOpen(const std::shared_ptr<Bridge>& b, std::string_view prefix) {
  b->dc->OnOpen([b, prefix] {
    // The reader holds the bridge by its address: the bridge joins it before
    // it goes, so the last reference never drops on the reader's own thread.
    auto st = b->tasks.Go([raw = b.get()] { raw->ReadLoop(); });
    if (!st && !b->tasks.Ctx().Done()) {
      b->log(ReadLoopExited(prefix, b->target, st.error().Text()));
      b->dc->Close();
    }
    // Refused after the close: the bridge has already ended.
  });
}

struct FileStream {
  webrtc::DataChanPtr dc;
  FileSource src;
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;  // the one-slot signal, raised when the buffer drains
  bool chanClosed = false;
  bool fileClosed = false;
  base::TaskGroup tasks;

  ~FileStream() {
    MarkClosed();
    tasks.Close();
    CloseFile();
  }

  void Raise() {
    {
      std::lock_guard lk(mu);
      wake = true;
    }
    cv.notify_all();
  }
  void MarkClosed() {
    {
      std::lock_guard lk(mu);
      chanClosed = true;
    }
    cv.notify_all();
  }
  // Takes one wake-up signal; false once the channel has closed.
  bool WaitWake() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return wake || chanClosed; });
    if (chanClosed) return false;
    wake = false;
    return true;
  }
  void CloseFile() {
    std::function<void()> close;
    {
      std::lock_guard lk(mu);
      if (fileClosed) return;
      fileClosed = true;
      close = std::move(src.close);
    }
    if (close) close();
  }

  void Run() {
    std::vector<uint8_t> buf(kFileChunkSize);
    while (true) {
      auto n = src.read(buf);
      if (!n || *n == 0) break;
      // Re-checked after each signal: a signal raised long ago must not let
      // the buffer grow past one chunk over the pause threshold.
      bool closed = false;
      while (dc->BufferedAmount() > kFilePauseAbove) {
        if (!WaitWake()) {
          closed = true;
          break;
        }
      }
      if (closed) break;
      if (!dc->Send(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    // The far side takes the close as the end of the file, and a close drops
    // what the channel still buffers: let the buffer drain first. (The stack
    // below still holds up to a few MiB it has accepted but not yet sent,
    // which its close discards; the channel does not show that amount.)
    dc->SetBufferedAmountLowThreshold(0);
    while (dc->BufferedAmount() > 0) {
      if (!WaitWake()) break;
    }
    dc->Close();
    CloseFile();
  }
};

}  // namespace

void bridgeDCtoUDP(const webrtc::DataChanPtr& dc, const std::string& target, BridgeLog log) {
  auto sock = net::DialUDP(target);
  if (!sock) {
    log(fmt::format("dc bridge dial {} failed: {}", target, sock.error().Text()));
    dc->Close();
    return;
  }
  auto b = std::make_shared<UDPBridge>();
  b->dc = dc;
  b->target = target;
  b->log = std::move(log);
  b->sock = *sock;
  dc->OnMessage([b](std::span<const uint8_t> data, bool binary) {
    if (!binary) return;
    (void)b->sock->Write(data);  // datagrams may be lost; a failed one is dropped
  });
  dc->OnClose([b] {
    b->log(fmt::format("dc bridge {} closed by peer", b->target));
    (void)b->sock->Close();  // the reader may have closed it already
    b->tasks.Close();
  });
  StartReaderOnOpen(b, "dc bridge ");
}

void bridgeDCtoTCP(const webrtc::DataChanPtr& dc, const std::string& target, BridgeLog log) {
  auto conn = net::DialTCP(target, std::chrono::seconds(10));
  if (!conn) {
    log(fmt::format("tcp dc bridge dial {} failed: {}", target, conn.error().Text()));
    dc->Close();
    return;
  }
  auto b = std::make_shared<TCPBridge>();
  b->dc = dc;
  b->target = target;
  b->log = std::move(log);
  b->conn = *conn;
  dc->OnMessage([b](std::span<const uint8_t> data, bool binary) {
    if (b->writeFailed) return;
    if (!binary) {
      // The joiner's client finished sending: pass the half-close on, so a
      // service that answers at the end of the request does. The channel
      // stays open for the answer.
      if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == relay::kEndOfStream)
        (void)b->conn->CloseWrite();  // a connection that is gone shows in the reader
      return;
    }
    if (auto w = b->conn->Write(data); !w) {
      // Logged once: the reader sees the closed connection and ends the channel.
      b->writeFailed = true;
      b->log(fmt::format("tcp dc bridge {} local write failed: {}", b->target, w.error().Text()));
      (void)b->conn->Close();  // the write already failed; closing is all that is left
    }
  });
  dc->OnClose([b] {
    b->log(fmt::format("tcp dc bridge {} closed by peer", b->target));
    (void)b->conn->Close();  // the reader may have closed it already
    b->tasks.Close();
  });
  StartReaderOnOpen(b, "tcp dc bridge ");
}

base::Result<FileSource> OpenFileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  FileSource s;
  s.read = [fd](std::span<uint8_t> buf) -> base::Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return base::Failf("read: {}", std::strerror(errno));
    }
  };
  s.close = [fd] { ::close(fd); };
  return s;
}

void streamFileToDC(const webrtc::DataChanPtr& dc, FileSource file) {
  auto s = std::make_shared<FileStream>();
  s->dc = dc;
  s->src = std::move(file);
  dc->SetBufferedAmountLowThreshold(kFileLowThreshold);
  dc->OnBufferedAmountLow([s] { s->Raise(); });
  dc->OnClose([s] {
    s->MarkClosed();
    s->tasks.Close();
    s->CloseFile();  // the stream closed it unless the channel never opened
  });
  dc->OnOpen([s] {
    auto st = s->tasks.Go([raw = s.get()] { raw->Run(); });
    if (!st && !s->tasks.Ctx().Done()) s->dc->Close();  // no thread to send with: the far side sees the channel end
  });
}

}  // namespace api
