// The stand-in filter's channel server: it registers the kernel control by
// listening on its UNIX socket, serves every channel's option requests
// against one FilterState, and broadcasts connection events to every open
// channel. Events come from the feed socket beside the control and from
// event sources, which judge connections through the ConnectionReporter.
//
// It is made of four parts, each with its own header: the listener
// (channel_listener.h: the lock, the sockets, accept and admission), the
// channel (channel.h: the request codec and the output queue), the set
// authorizer (set_authorizer.h: who may set what, the authority's waits and
// deadlines, the refusal log) and the broadcast (event_broadcast.h). This
// class joins them to the filter's state.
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/channel.h"
#include "kext_standin/channel_listener.h"
#include "kext_standin/connection_event.h"
#include "kext_standin/connection_log.h"
#include "kext_standin/event_broadcast.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/filter_state.h"
#include "kext_standin/question_book.h"
#include "kext_standin/set_authorizer.h"
#include "kext_standin/verdict.h"
#include "platform/auth/peer_identity.h"
#include "platform/auth/rights_authority.h"
#include "platform/base/clock.h"
#include "platform/base/sys_result.h"
#include "platform/process/process_ancestry.h"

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
    // The peer of an accepted channel, as PeerSubject gives it (0, or
    // ESRCH for a peer whose process cannot be named: admitted, without a
    // start time). Default: PeerSubject with root's peers named
    // without a start time (PeerNaming::kAllButRoot). Tests replace it.
    std::function<int(int fd, AuthorizationSubject* subject)> peer_subject;
    // Checks the peer's process again when the authority grants it, so that
    // a grant for a process that has gone (its pid perhaps reused) or taken
    // another effective uid is no grant. Default: CheckSubject.
    std::function<SubjectCheck(const AuthorizationSubject&)> check_subject;
    // Ask's bounds, time-out and answers file (its clock is the one below).
    // DefaultOptions puts the file at /var/lib/kestrune/answers under the
    // root prefix.
    QuestionBook::Options questions;
    // The clock of the authority's deadlines, the refusal log, the
    // listener's log, the pace of the connection lines and the time of the
    // last change (borrowed; null: SystemClock()).
    Clock* clock = nullptr;
    // The processes' parents, start times and names, which the answers
    // until an application quits go by (borrowed; null:
    // DefaultProcessAncestry()). Must be thread-safe.
    ProcessAncestry* ancestry = nullptr;
  };

  // The default paths under the root prefix: the control of
  // "com.corvitan.kext.kestrunenke" and its ".feed" beside it.
  static Options DefaultOptions();

  // `loop` is borrowed and must outlive the server.
  StandinServer(EventLoop* loop, Options options);
  // Closes every channel and, if Start succeeded, removes both socket files.
  ~StandinServer() override;

  // Takes the control: refuses (with a message that says why) when another
  // stand-in holds the lock or answers on the control path, or when a path
  // cannot be used; replaces a stale socket file; listens on the control
  // (mode 0666) and the feed (mode 0600).
  SysResult Start();

  FilterState& state() { return state_; }
  // Called on the loop thread after every set that succeeded, with the
  // change as applied, before the reply goes out (the live engine keeps the
  // kernel's copy of the state equal to it). One listener; empty: none.
  void set_state_listener(std::function<void(const FilterChange& change)> fn) {
    state_listener_ = std::move(fn);
  }
  const FilterState& state() const { return state_; }
  // The questions waiting for an answer, and the answers kept (Ask).
  QuestionBook& questions() { return questions_; }

  // ConnectionReporter.
  Verdict Judge(const Connection& conn) const override;
  void Report(const Connection& conn, const Verdict& verdict) override;

  // For threads other than the loop's (the live packet threads): Judge, and
  // the process list's ids, read under the lock that the loop thread holds
  // while it changes the state. The loop thread itself reads without it.
  Verdict JudgeFromAnyThread(const Connection& conn) const;
  // For the queue engine's packet threads, with Ask: JudgeFromAnyThread,
  // and where no rule matched, an answer kept until the application quits
  // for the process or an ancestor that started it after the answer
  // (FindCoveringAncestor: the walk up its parents reads /proc, at most 32
  // generations, only when such an answer was kept for its name), or one
  // kept for its command name, decides (kAnswered); else, with Ask on and
  // `can_hold`, a TCP connection or UDP flow, either way, is to be held
  // (kAsked, not blocked).
  Verdict JudgeAskingFromAnyThread(const Connection& conn, bool can_hold) const;
  // The answers that judge by (the queue engine's keepers, loop thread). A
  // process's answer holds only while `pid` runs the process that started
  // at `start_time` (a pid given to a new process has none) under the name
  // it has when kept, and covers the processes it starts from then on of
  // that name; none is kept for a process that has gone. Keeping one drops
  // those of processes that have ended.
  void KeepAnswerForAnyThread(const std::string& name, bool blocked);
  void ForgetAnswerForAnyThread(const std::string& name);
  void KeepProcAnswerForAnyThread(int32_t pid, uint64_t start_time, bool blocked);
  void ClearAnswersForAnyThread();
  std::vector<int32_t> ProcIdsFromAnyThread() const;
  // Of `pids`, those the process list holds, in their order: work in the
  // number asked about, whatever the list's length.
  std::vector<int> ListedOfFromAnyThread(const std::vector<int>& pids) const;

  // Sends `count` whole 148-byte records from `records` on every open
  // channel, as they stand.
  void BroadcastRecords(const char* records, size_t count);

  // Connections this filter judged (the demo's, the live engines'): the
  // matched entry of each is looked up by its id (ConnectionEvent::rule),
  // each goes to the connection listener, then their records are broadcast.
  // Loop thread.
  void BroadcastJudged(ConnectionEvent* events, size_t count);
  // Called on the loop thread for every judged connection, before its
  // record goes out. One listener; empty: none.
  // The rule hits a judge counted itself (ConnectionEvent::counted), added
  // into *hits by rule id (the running BPF engine's); empty: none.
  using HitSource = std::function<void(std::unordered_map<uint32_t, RuleHits>* hits)>;
  void set_hit_source(HitSource fn) { hit_source_ = std::move(fn); }
  // Every listed entry's hits, in the list's order: what option 30 gives.
  std::vector<RuleHits> ListedRuleHits();

  void set_connection_listener(std::function<void(const ConnectionEvent&)> fn) {
    connection_listener_ = std::move(fn);
  }

  // Where the lines of judged connections go (log level 1 and above),
  // bounded to a few a second. Loop thread.
  ConnectionLog* connection_log() { return &connection_log_; }

  // Counters, for tests and the log.
  size_t channel_count() const { return channels_.size(); }
  // Sets waiting for the authority's answer.
  size_t waiting_count() const { return authorizer_.waiting_count(); }
  uint64_t dropped_events() const { return broadcast_.dropped_events(); }
  // Sets refused to their sender (no right, no grant, no answer in time).
  uint64_t refused_requests() const { return refused_requests_; }
  // Wall-clock seconds of the last set that succeeded, or of Start.
  int64_t last_state_change_s() const { return last_state_change_s_; }

 private:
  struct FeedConn {
    int fd = -1;
    FeedAssembler records;
  };

  // A control connection the listener admitted; false when it cannot be
  // watched.
  bool AddChannel(int fd, const AuthorizationSubject& peer);
  void AddFeed(int fd);
  void OnChannel(int fd, uint32_t events);
  void OnFeed(int fd, uint32_t events);
  // The codec's handler for `ch`.
  Channel::RequestHandler HandlerFor(Channel* ch);
  // One whole request: a get is answered, a set applied, refused or sent to
  // the authority (false: it waits).
  bool OnRequest(Channel* ch, Channel::Request* req);
  // The access class of an answer (option KESTRUNER_ANSWER) from `ch`'s
  // peer; *error gets ENOENT when it answers no waiting question.
  SetAuthorizer::Decision ClassifyAnswer(Channel* ch, const Channel::Request& req, int* error);
  // "For good" in the list's direction: the rule goes into the state as an
  // add would put it.
  int AddRuleForAnswer(const std::string& name, const std::string& hash, const std::string& path);
  // Applies the set `req` (`refused` 0), or refuses it with `refused`;
  // either way its reply is queued.
  void ApplySet(Channel* ch, const Channel::Request& req, int refused);
  // The authority's answer for the set that waits on channel `fd`.
  void Resolve(int fd, int error, const char* why);
  // Writes what the channel can take; false when it failed and was closed.
  bool Flush(Channel* ch);
  void UpdateWatch(Channel* ch);
  void CloseChannel(int fd);
  void CloseFeed(int fd);
  void FlushDirty();
  // The last change is now.
  void NoteStateChange();
  // Options::ancestry, or the real one.
  ProcessAncestry* ancestry() const {
    return options_.ancestry != nullptr ? options_.ancestry : DefaultProcessAncestry();
  }
  // Whether an answer until the application quits covers process `pid`,
  // and which (*blocked). Any thread; takes state_mu_ for each look-up.
  bool ProcAnswerCovers(int32_t pid, bool* blocked) const;
  // Whether an answer until the application quits was kept for a process
  // of exec-time name `name`. Under state_mu_.
  bool ProcAnswerNamedLocked(const std::string& name) const;

  EventLoop* loop_;
  Options options_;
  FilterState state_;
  mutable std::mutex state_mu_;  // held by the loop thread only to change state_
  // Under state_mu_: the answers JudgeAskingFromAnyThread decides by.
  std::unordered_map<std::string, bool> any_thread_names_;
  struct ProcAnswer {
    AncestorMark mark;  // the process, its name and when it was answered
    bool blocked = false;
  };
  std::unordered_map<int32_t, ProcAnswer> any_thread_procs_;
  Clock* clock_;
  ChannelListener listener_;
  SetAuthorizer authorizer_;
  EventBroadcast broadcast_;
  QuestionBook questions_;
  ChannelMap channels_;
  std::unordered_map<int, std::unique_ptr<FeedConn>> feeds_;
  std::vector<int> dirty_;
  std::function<void(const FilterChange&)> state_listener_;
  std::function<void(const ConnectionEvent&)> connection_listener_;
  HitSource hit_source_;
  std::unordered_map<uint32_t, RuleHits> hits_;  // counted here, by rule id
  // The last option-30 text, kept a second so that the two steps of its get
  // read the same text.
  std::shared_ptr<const std::string> hits_text_;
  Clock::time_point hits_text_at_{};
  uint64_t refused_requests_ = 0;
  int64_t last_state_change_s_ = 0;
  ConnectionLog connection_log_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_STANDIN_SERVER_H_
