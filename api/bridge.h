// The host's ends of a joiner's data channels: a channel's datagrams to a
// local UDP service, one TCP connection to a local service, and one file sent
// down a channel.
//
// Ownership: each bridge keeps its state (the local socket or the file, and a
// base::TaskGroup with its one reader task) in an object held only by the
// channel's handlers. The reader starts when the channel opens. When the
// channel closes, its close handler closes the socket, which ends the reader,
// and closes the group, which joins it: nothing of a bridge outlives its
// channel. A reader that fails closes the channel itself, which comes back to
// the same close handler. The handlers never block on the reader while the
// reader could wait on them (it only reads the socket and sends on the
// channel, and a send waiting for room ends at the close).
//
// Payloads are never logged: only dial failures, the close and the reader's
// end reach the log function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/webrtc/webrtc.h"

namespace api {

// Receives one log line of a bridge.
using BridgeLog = std::function<void(const std::string& line)>;

inline constexpr size_t kUDPBridgeReadBuffer = 65535;
inline constexpr size_t kTCPBridgeReadSize = 16384;
inline constexpr size_t kFileChunkSize = 16384;
inline constexpr uint64_t kFileLowThreshold = 256 * 1024;
inline constexpr uint64_t kFilePauseAbove = 1024 * 1024;

// Each binary message of the channel becomes one datagram to `target`
// ("host:port"), and each datagram received becomes one binary message.
// Text messages are ignored.
void bridgeDCtoUDP(const webrtc::DataChanPtr& dc, const std::string& target, BridgeLog log);

// The channel's binary messages are written to one TCP connection to
// `target`, and what the connection reads comes back as binary messages of
// at most 16384 bytes. The text message relay::kEndOfStream half-closes the
// connection (the joiner's client finished sending); other text messages
// are ignored.
void bridgeDCtoTCP(const webrtc::DataChanPtr& dc, const std::string& target, BridgeLog log);

// A file's bytes in order. `read` fills the buffer and returns the count,
// 0 at the end; `close` releases the file (may be empty) and is called once.
struct FileSource {
  std::function<base::Result<size_t>(std::span<uint8_t> buf)> read;
  std::function<void()> close;
};
// A FileSource over the file at `path`.
base::Result<FileSource> OpenFileSource(const std::string& path);

// Sends the file as binary messages of 16384 bytes once the channel opens,
// then closes the channel (the far side takes the close as the end of the
// file), then the file. Sending pauses while more than 1 MiB is buffered and
// resumes when the buffer drains below 256 KiB. A channel that closes without
// having opened just closes the file.
void streamFileToDC(const webrtc::DataChanPtr& dc, FileSource file);

}  // namespace api
