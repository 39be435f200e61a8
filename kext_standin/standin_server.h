// The stand-in filter's channel server: it registers the kernel control by
// listening on its UNIX socket, serves every channel's option requests
// against one FilterState, and broadcasts connection events to every open
// channel. Events come from the feed socket beside the control and from
// event sources, which judge connections through the ConnectionReporter.
//
// Threading: everything runs on the server's EventLoop thread; only Stop
// (through the loop) may be called from elsewhere.
#ifndef KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_
#define KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/verdict.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {

// What an event source needs of the filter: a verdict for a connection, and
// a way to report the connection (with the verdict it was given) to every
// monitoring channel. Loop thread only.
class ConnectionReporter {
 public:
  virtual ~ConnectionReporter() = default;
  virtual Verdict Judge(const Connection& conn) const = 0;
  virtual void Report(const Connection& conn, const Verdict& verdict) = 0;
};

class StandinServer : public ConnectionReporter {
 public:
  struct Options {
    // Full paths of the control socket and the feed socket; the lock file is
    // the control path plus ".lock".
    std::string control_path;
    std::string feed_path;
    // Events wait for a slow channel only while fewer than this many bytes
    // are queued for it; further events are dropped for that channel.
    size_t event_queue_limit = 256 * 1024;
  };

  // The default paths under the root prefix: the control of
  // "com.corvitan.kext.kestrunenke" and its ".feed" beside it.
  static Options DefaultOptions();

  // `loop` is borrowed and must outlive the server.
  StandinServer(EventLoop* loop, Options options);
  // Closes every channel and, if Start succeeded, removes both socket files.
  ~StandinServer() override;

  // Takes the control: refuses (false, with a message in *error) when
  // another stand-in holds the lock or answers on the control path, or when
  // a path cannot be used; replaces a stale socket file; listens on the
  // control (mode 0666) and the feed (mode 0600).
  bool Start(std::string* error);

  FilterState& state() { return state_; }
  const FilterState& state() const { return state_; }

  // ConnectionReporter.
  Verdict Judge(const Connection& conn) const override;
  void Report(const Connection& conn, const Verdict& verdict) override;

  // For threads other than the loop's (the live packet threads): Judge, and
  // the process list's ids, read under the lock that the loop thread holds
  // while it changes the state. The loop thread itself reads without it.
  Verdict JudgeFromAnyThread(const Connection& conn) const;
  std::vector<int32_t> ProcIdsFromAnyThread() const;
  // Of `pids`, those the process list holds, in their order: work in the
  // number asked about, whatever the list's length.
  std::vector<int> ListedOfFromAnyThread(const std::vector<int>& pids) const;

  // Sends `count` whole 148-byte records from `records` on every open
  // channel, as they stand.
  void BroadcastRecords(const char* records, size_t count);

  // Counters, for tests and the log.
  size_t channel_count() const { return channels_.size(); }
  uint64_t dropped_events() const { return dropped_events_; }

 private:
  struct Chunk {
    std::shared_ptr<const std::string> buf;
    size_t off;
    size_t end;
  };
  struct Channel {
    int fd = -1;
    uint32_t watched = 0;
    // Request parsing.
    char header[sizeof(kernctl_wire::RequestHeader)];
    size_t header_got = 0;
    bool in_body = false;
    kernctl_wire::RequestHeader req{};
    std::string payload;     // bytes of a set whose length is right for its option
    uint64_t skip_left = 0;  // bytes of a set that will be refused, read and dropped
    int refuse_error = 0;
    bool input_closed = false;
    // Output: chunks of shared buffers, so that one listing or one event
    // batch is held once however many channels it goes to.
    std::deque<Chunk> out;
    std::string pending;  // small bytes not yet turned into a chunk
    size_t out_bytes = 0;
    bool dirty = false;
    bool dropping = false;
    uint64_t dropped = 0;
  };
  struct FeedConn {
    int fd = -1;
    std::string partial;
  };

  bool Listen(const std::string& path, int mode, int* fd, std::string* error);
  void OnControlReadable();
  void OnFeedListenerReadable();
  void OnChannel(int fd, uint32_t events);
  void OnFeed(int fd, uint32_t events);
  void ReadChannel(Channel* ch);
  void Consume(Channel* ch, const char* data, size_t n);
  void FinishRequest(Channel* ch);
  void QueueReply(Channel* ch, int error, uint32_t full_size,
                  std::shared_ptr<const std::string> value, size_t n);
  void QueueShared(Channel* ch, std::shared_ptr<const std::string> buf, size_t off, size_t end);
  void SealPending(Channel* ch);
  // Writes what the channel can take; false when the channel was closed.
  bool Flush(Channel* ch);
  void UpdateWatch(Channel* ch);
  void CloseChannel(int fd);
  void CloseFeed(int fd);
  void FlushDirty();
  void Broadcast(std::shared_ptr<const std::string> messages, size_t message_size);

  EventLoop* loop_;
  Options options_;
  FilterState state_;
  mutable std::mutex state_mu_;  // held by the loop thread only to change state_
  bool started_ = false;
  int lock_fd_ = -1;
  int control_fd_ = -1;
  int feed_fd_ = -1;
  int spare_fd_ = -1;  // given up to accept and shed a channel when out of descriptors
  std::unordered_map<int, std::unique_ptr<Channel>> channels_;
  std::unordered_map<int, std::unique_ptr<FeedConn>> feeds_;
  std::vector<int> dirty_;
  uint64_t dropped_events_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_
