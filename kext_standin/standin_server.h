// The stand-in filter's channel server: it registers the kernel control by
// listening on its UNIX socket, serves every channel's option requests
// against one FilterState, and broadcasts connection events to every open
// channel. Events come from the feed socket beside the control and from
// event sources, which judge connections through the ConnectionReporter.
//
// Who may do what is decided from each channel's kernel-verified peer (its
// SO_PEERCRED pid and uid and the process's start time, all taken when the
// channel is accepted): gets and events are open to every local user, the
// process list's sets to uid 0, every other set to uid 0 or to a peer that
// the authority grants "system.preferences.security". A set that waits for
// the authority holds up only its own channel: the channel's later requests
// are read once it is answered, in order.
//
// Threading: everything runs on the server's EventLoop thread; only Stop
// (through the loop) may be called from elsewhere. The authority's answers
// arrive on its own thread and are handed to the loop through an eventfd.
#ifndef KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_
#define KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/connection_log.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/verdict.h"
#include "platform/auth/authorization.h"
#include "platform/auth/rights_authority.h"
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

    // The authority that decides sets from peers other than uid 0 (borrowed;
    // null: DefaultRightsAuthority()). It must outlive the server.
    RightsAuthority* authority = nullptr;
    // A set whose answer has not come within this time is refused.
    int authority_timeout_ms = 120 * 1000;
    // Channels that one uid other than 0 may hold open at once, and that all
    // of them together may hold (0: the descriptor limit less a reserve that
    // stays free for root's channels). Further ones are closed at accept.
    size_t per_uid_channel_limit = 256;
    size_t non_root_channel_limit = 0;
    // The peer of an accepted channel: 0 with *subject filled (uid and pid
    // always; the start time, or 0 for root's peers and for a process that
    // cannot be read as that uid's), or an errno. Default: SO_PEERCRED and
    // /proc/<pid>/stat and status. Tests replace it.
    std::function<int(int fd, AuthorizationSubject* subject)> peer_subject;
    // Reads a process's start time again when the authority answers, so
    // that a grant for a process that has gone (its pid perhaps reused) is
    // no grant. Default: ReadProcessStartTime.
    std::function<bool(pid_t pid, uint64_t* start_time)> read_start_time;
    // Whether process `pid` still runs as `uid` (its effective uid) when the
    // authority answers, so that a grant for a process that has since taken
    // another uid (seteuid after connecting) is no grant for the channel's
    // user. Default: the Uid line of /proc/<pid>/status.
    std::function<bool(pid_t pid, uid_t uid)> still_runs_as;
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
  // Called on the loop thread after every set that succeeded, with its
  // option and payload, before the reply goes out (the live engine keeps
  // the kernel's copy of the state equal to it). One listener; empty: none.
  void set_state_listener(std::function<void(uint32_t option, std::string_view payload)> fn) {
    state_listener_ = std::move(fn);
  }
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

  // Records of connections this filter judged (the demo's, the live
  // engines'): each goes to the connection listener with its IP protocol,
  // which the record's unused word at offset 4 carries inside the stand-in
  // (0: unknown); that word is cleared, then all are broadcast. Loop thread.
  void BroadcastJudged(kestrune_info* records, size_t count);
  // Called on the loop thread for every judged connection, before its
  // record goes out. One listener; empty: none.
  void set_connection_listener(std::function<void(const kestrune_info&, int protocol)> fn) {
    connection_listener_ = std::move(fn);
  }

  // Where the lines of judged connections go (log level 1 and above),
  // bounded to a few a second. Loop thread.
  ConnectionLog* connection_log() { return &connection_log_; }

  // Counters, for tests and the log.
  size_t channel_count() const { return channels_.size(); }
  // Sets waiting for the authority's answer.
  size_t waiting_count() const { return waits_.size(); }
  uint64_t dropped_events() const { return dropped_events_; }
  // Sets refused to their sender (no right, no grant, no answer in time).
  uint64_t refused_requests() const { return refused_requests_; }
  // Wall-clock seconds of the last set that succeeded, or of Start.
  int64_t last_state_change_s() const { return last_state_change_s_; }

 private:
  ConnectionLog connection_log_;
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
    // The peer as the kernel named it at accept.
    AuthorizationSubject peer;
    // A set waiting for the authority: its id, the authority's ticket, and
    // the bytes read after it, parsed once it is answered.
    bool waiting = false;
    uint64_t wait_id = 0;
    RightsAuthority::Ticket ticket = 0;
    std::string held;
  };
  // The authority's answers, from its thread to the loop's.
  struct Inbox {
    ~Inbox();
    std::mutex mu;
    std::vector<std::pair<uint64_t, OSStatus>> answers;
    bool open = true;
    int fd = -1;  // eventfd, closed with the last reference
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
  // What a set of `option` from `ch`'s peer needs: 0 (may go ahead), EPERM
  // (refused outright), or -1 (the authority must be asked).
  int SetAccess(const Channel* ch, uint32_t option) const;
  void ApplySet(Channel* ch, int refused);
  void AskAuthority(Channel* ch);
  void OnInbox();
  void OnDeadlineTimer();
  void ArmDeadlineTimer();
  // The answer to a waiting set (granted or not), then the channel's held
  // requests; false when the channel was closed meanwhile.
  bool Resolve(Channel* ch, OSStatus status, const char* why);
  void LogRefusal(const Channel* ch, uint32_t option, const char* why);
  bool AdmitChannel(const AuthorizationSubject& peer);
  // Forgets wait `id` (answered, timed out or its channel closed); the fd it
  // was for, or -1 when it was not waiting.
  int EndWait(uint64_t id);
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
  RightsAuthority* authority_;
  std::shared_ptr<Inbox> inbox_;
  int deadline_fd_ = -1;  // timerfd armed for the oldest waiting set
  uint64_t next_wait_id_ = 1;
  struct Wait {
    int fd;
    int64_t deadline_ms;
  };
  std::unordered_map<uint64_t, Wait> waits_;  // by wait id
  // (deadline, wait id) of every wait in waits_, soonest first.
  std::set<std::pair<int64_t, uint64_t>> deadlines_;
  std::unordered_map<uid_t, size_t> uid_channels_;
  size_t non_root_channels_ = 0;
  size_t non_root_limit_ = 0;
  std::unordered_map<pid_t, int64_t> refusal_logged_ms_;
  int64_t shed_logged_ms_ = -1000000;
  std::function<void(uint32_t, std::string_view)> state_listener_;
  std::function<void(const kestrune_info&, int)> connection_listener_;
  uint64_t refused_requests_ = 0;
  int64_t last_state_change_s_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_
