#include "kext_standin/standin_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::RequestHeader;

constexpr size_t kFeedReadChunk = 64 * 1024;

ChannelListener::Options ListenerOptions(const StandinServer::Options& o) {
  ChannelListener::Options l;
  l.control_path = o.control_path;
  l.feed_path = o.feed_path;
  l.per_uid_channel_limit = o.per_uid_channel_limit;
  l.non_root_channel_limit = o.non_root_channel_limit;
  l.peer_subject = o.peer_subject;
  l.clock = o.clock;
  return l;
}

SetAuthorizer::Options AuthorizerOptions(const StandinServer::Options& o) {
  SetAuthorizer::Options a;
  a.authority = o.authority;
  a.timeout_ms = o.authority_timeout_ms;
  a.check_subject = o.check_subject;
  a.clock = o.clock;
  return a;
}

}  // namespace

StandinServer::Options StandinServer::DefaultOptions() {
  Options o;
  o.control_path = RootPath(std::string(kKernelControlDir) + "/" + kKextControlName);
  o.feed_path = o.control_path + ".feed";
  o.questions.answers_path = RootPath(kAnswersFilePath);
  return o;
}

StandinServer::StandinServer(EventLoop* loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : SystemClock()),
      listener_(loop, ListenerOptions(options_)),
      authorizer_(loop, AuthorizerOptions(options_)),
      broadcast_(options_.event_queue_limit),
      questions_(loop, [this] {
        QuestionBook::Options q = options_.questions;
        q.clock = clock_;
        return q;
      }()),
      connection_log_(clock_) {}

StandinServer::~StandinServer() {
  std::vector<int> fds;
  for (auto& [fd, ch] : channels_) fds.push_back(fd);
  for (int fd : fds) CloseChannel(fd);
  fds.clear();
  for (auto& [fd, f] : feeds_) fds.push_back(fd);
  for (int fd : fds) CloseFeed(fd);
  // The listener then closes the sockets and removes their files, the
  // authorizer withdraws what still waits (nothing: every channel is closed).
}

SysResult StandinServer::Start() {
  if (SysResult r = authorizer_.Start(); !r.ok()) return r;
  QuestionBook::Hooks hooks;
  hooks.broadcast = [this](const kestrune_info& record) {
    BroadcastRecords(reinterpret_cast<const char*>(&record), 1);
  };
  hooks.whitelist = [this] { return state_.switches().whiteList != 0; };
  hooks.add_rule = [this](const std::string& name, const std::string& hash,
                          const std::string& path) { return AddRuleForAnswer(name, hash, path); };
  questions_.set_hooks(std::move(hooks));
  if (SysResult r = questions_.Start(); !r.ok()) return r;
  SysResult r = listener_.Start(
      [this](int fd, const AuthorizationSubject& peer) { return AddChannel(fd, peer); },
      [this](int fd) { AddFeed(fd); });
  if (!r.ok()) return r;
  loop_->SetIdleCallback([this] { FlushDirty(); });
  NoteStateChange();
  return SysResult::Ok();
}

void StandinServer::NoteStateChange() {
  last_state_change_s_ =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch())
          .count();
}

bool StandinServer::AddChannel(int fd, const AuthorizationSubject& peer) {
  if (!loop_->Watch(fd, EPOLLIN, [this, fd](uint32_t ev) { OnChannel(fd, ev); }).ok()) return false;
  auto ch = std::make_unique<Channel>(fd, peer, &FilterState::SetPayloadError);
  ch->watched = EPOLLIN;
  channels_[fd] = std::move(ch);
  return true;
}

void StandinServer::AddFeed(int fd) {
  if (!loop_->Watch(fd, EPOLLIN, [this, fd](uint32_t ev) { OnFeed(fd, ev); }).ok()) {
    close(fd);
    return;
  }
  auto f = std::make_unique<FeedConn>();
  f->fd = fd;
  feeds_[fd] = std::move(f);
}

Channel::RequestHandler StandinServer::HandlerFor(Channel* ch) {
  return [this, ch](Channel::Request* req) { return OnRequest(ch, req); };
}

void StandinServer::OnChannel(int fd, uint32_t events) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  Channel* ch = it->second.get();
  if (events & EPOLLERR) {
    CloseChannel(fd);
    return;
  }
  if (events & EPOLLOUT) {
    if (!Flush(ch)) return;
  }
  if (ch->waiting()) {
    // Nothing is read while a set waits for the authority. A peer that has
    // gone takes its question with it: the set is never applied.
    if (events & EPOLLHUP) {
      CloseChannel(fd);
      return;
    }
  } else if ((events & (EPOLLIN | EPOLLHUP)) && !ch->input_closed()) {
    if (ch->Read(HandlerFor(ch)) == Channel::ReadResult::kFailed) {
      CloseChannel(fd);
      return;
    }
    // Replies go out at once: one send per batch of requests, and the
    // watched events change only when the socket is really full.
    if (!Flush(ch)) return;
  } else if ((events & EPOLLHUP) && ch->input_closed()) {
    // The peer is gone for good; nothing queued can reach it.
    CloseChannel(fd);
    return;
  }
  UpdateWatch(ch);
}

std::vector<RuleHits> StandinServer::ListedRuleHits() {
  std::unordered_map<uint32_t, RuleHits> all = hits_;
  if (hit_source_) hit_source_(&all);
  std::vector<RuleHits> out;
  out.reserve(state_.apps().size());
  std::unordered_map<uint32_t, RuleHits> kept;
  for (const FilterAppEntry& e : state_.apps()) {
    auto it = all.find(e.id);
    out.push_back(it != all.end() ? it->second : RuleHits{});
    if (auto own = hits_.find(e.id); own != hits_.end()) kept.insert(*own);
  }
  hits_.swap(kept);  // the counts of removed entries go
  return out;
}

namespace {

std::string RuleHitsText(const std::vector<FilterAppEntry>& apps, const std::vector<RuleHits>& hits) {
  std::string text;
  for (size_t i = 0; i < apps.size() && i < hits.size(); ++i) {
    int64_t last = hits[i].last.time_since_epoch().count() == 0
                       ? 0
                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                             hits[i].last.time_since_epoch())
                             .count();
    std::string line = apps[i].RuleText() + "\t" + std::to_string(hits[i].count) + "\t" +
                       std::to_string(last) + "\n";
    // Within what one reply carries, with its NUL, as every listing: the
    // lines of a list near the bound's last rules are left out.
    if (text.size() + line.size() + 1 > kMaxListingBytes) break;
    text += line;
  }
  return text;
}

}  // namespace

bool StandinServer::OnRequest(Channel* ch, Channel::Request* req) {
  const RequestHeader& h = req->header;
  if (h.verb == kernctl_wire::kVerbGet && h.option == KESTRUNER_GETRULEHITS) {
    // Counts move between the two steps of a get: the text is kept for a
    // second, so the second step reads what the first sized.
    Clock::time_point now = clock_->Now();
    if (hits_text_ == nullptr || now - hits_text_at_ > std::chrono::seconds(1)) {
      hits_text_ = std::make_shared<const std::string>(RuleHitsText(state_.apps(), ListedRuleHits()));
      hits_text_at_ = now;
    }
    size_t full = hits_text_->size() + 1;  // with its NUL, as every listing
    auto value = std::make_shared<const std::string>(*hits_text_ + std::string(1, '\0'));
    size_t n = std::min<size_t>(full, h.length);
    ch->QueueReply(0, static_cast<uint32_t>(full), std::move(value), n);
    return true;
  }
  const FilterOption* row = FindFilterOption(h.option);
  if (h.verb == kernctl_wire::kVerbGet) {
    FilterState::GetResult r;
    if (row != nullptr && row->kind == OptionKind::kQuestions) {
      // Built for each get: the seconds left change all the time.
      r.value = std::make_shared<const std::string>(questions_.Listing() + std::string(1, '\0'));
    } else if (row != nullptr && row->kind == OptionKind::kAnswers) {
      r.value =
          std::make_shared<const std::string>(questions_.AnswersListing() + std::string(1, '\0'));
    } else {
      r = state_.Get(h.option);
    }
    if (r.error != 0) {
      ch->QueueReply(r.error, 0, nullptr, 0);
      return true;
    }
    size_t full = r.value->size();
    size_t n = std::min<size_t>(full, h.length);
    ch->QueueReply(0, static_cast<uint32_t>(full), std::move(r.value), n);
    return true;
  }
  // A set refused for its framing is answered so, whoever sent it; nothing
  // is asked for it.
  if (req->refuse_error != 0) {
    ApplySet(ch, *req, 0);
    return true;
  }
  SetAuthorizer::Decision d = SetAuthorizer::Classify(ch->peer(), h.option);
  if (row != nullptr && row->kind == OptionKind::kAnswer) {
    int error = 0;
    d = ClassifyAnswer(ch, *req, &error);
    if (error != 0) {
      ch->QueueReply(error, 0, nullptr, 0);
      return true;
    }
  }
  if (d.access == SetAuthorizer::Access::kAsk) {
    int fd = ch->fd();
    ch->wait_id = authorizer_.Ask(
        ch->peer(), [this, fd](int error, const char* why) { Resolve(fd, error, why); });
    return false;
  }
  int refused = 0;
  if (d.access == SetAuthorizer::Access::kRefused) {
    authorizer_.LogRefusal(ch->peer(), h.option, d.why);
    refused = EPERM;
  }
  ApplySet(ch, *req, refused);
  return true;
}

SetAuthorizer::Decision StandinServer::ClassifyAnswer(Channel* ch, const Channel::Request& req,
                                                      int* error) {
  FilterChange change;
  if (int err = FilterState::Decode(req.header.option, req.payload, &change); err != 0) {
    *error = err;
    return {SetAuthorizer::Access::kRefused, nullptr};
  }
  const QuestionBook::Pending* q = questions_.Find(change.answer.question);
  if (q == nullptr) {
    *error = ENOENT;
    return {SetAuthorizer::Access::kRefused, nullptr};
  }
  return SetAuthorizer::ClassifyAnswer(ch->peer(), q->conn.uid,
                                       static_cast<AnswerDuration>(change.answer.duration));
}

int StandinServer::AddRuleForAnswer(const std::string& name, const std::string& hash,
                                    const std::string& path) {
  kestrune_app rec;
  memset(&rec, 0, sizeof rec);
  snprintf(rec.name, sizeof rec.name, "%s", name.c_str());
  snprintf(rec.path, sizeof rec.path, "%s", path.c_str());
  snprintf(rec.hash, sizeof rec.hash, "%s", hash.c_str());
  snprintf(rec.addr, sizeof rec.addr, "*");
  snprintf(rec.port, sizeof rec.port, "*");
  FilterChange change;
  int err = FilterState::Decode(KESTRUNER_ADDAPP,
                                std::string_view(reinterpret_cast<const char*>(&rec), sizeof rec),
                                &change);
  if (err == 0) {
    std::lock_guard<std::mutex> lock(state_mu_);
    err = state_.Apply(change);
  }
  if (err != 0) return err;
  NoteStateChange();
  if (state_listener_) state_listener_(change);
  return 0;
}

void StandinServer::ApplySet(Channel* ch, const Channel::Request& req, int refused) {
  const RequestHeader& h = req.header;
  int err = req.refuse_error != 0 ? req.refuse_error : refused;
  if (refused != 0) ++refused_requests_;
  const FilterOption* row = FindFilterOption(h.option);
  if (err == 0 && row != nullptr && row->kind == OptionKind::kDelAnswer) {
    FilterChange change;
    err = FilterState::Decode(h.option, req.payload, &change);
    if (err == 0) err = questions_.Forget(change.answer_name);
    ch->QueueReply(err, 0, nullptr, 0);
    return;
  }
  if (err == 0 && row != nullptr && row->kind == OptionKind::kAnswer) {
    // Not the state's: the question (which may have gone while the
    // authority was asked) gets its verdict.
    FilterChange change;
    err = FilterState::Decode(h.option, req.payload, &change);
    if (err == 0) err = questions_.Answer(change.answer);
    ch->QueueReply(err, 0, nullptr, 0);
    return;
  }
  FilterChange change;
  if (err == 0) {
    std::lock_guard<std::mutex> lock(state_mu_);
    err = state_.Set(h.option, req.payload, &change);
  }
  if (err == 0) NoteStateChange();
  if (err == 0 && state_listener_) state_listener_(change);
  if (state_.switches().logLevel >= 2) {
    NSLog("kestrunenke: set option %u: %s", h.option, err ? strerror(err) : "ok");
  }
  ch->QueueReply(err, 0, nullptr, 0);
}

void StandinServer::Resolve(int fd, int error, const char* why) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  Channel* ch = it->second.get();
  if (!ch->waiting()) return;
  ch->wait_id = 0;
  const Channel::Request& req = ch->waiting_request();
  if (error != 0) authorizer_.LogRefusal(ch->peer(), req.header.option, why);
  ApplySet(ch, req, error);
  // Then what the channel sent after the set, in order; it may wait again.
  ch->ResumeHeld(HandlerFor(ch));
  if (!Flush(ch)) return;
  UpdateWatch(ch);
}

bool StandinServer::Flush(Channel* ch) {
  if (ch->Flush()) return true;
  CloseChannel(ch->fd());
  return false;
}

void StandinServer::UpdateWatch(Channel* ch) {
  if (ch->Finished()) {
    CloseChannel(ch->fd());
    return;
  }
  uint32_t want = ch->WantedEvents();
  if (want != ch->watched) {
    if (loop_->Modify(ch->fd(), want).ok()) ch->watched = want;
  }
}

void StandinServer::CloseChannel(int fd) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  Channel* ch = it->second.get();
  if (ch->dropped > 0) {
    NSLog("kestrunenke: channel closed after %llu events were dropped for it",
          static_cast<unsigned long long>(ch->dropped));
  }
  if (ch->wait_id != 0) authorizer_.Cancel(ch->wait_id);
  listener_.Release(ch->peer());
  loop_->Unwatch(fd);
  channels_.erase(it);  // closes the socket
}

void StandinServer::CloseFeed(int fd) {
  loop_->Unwatch(fd);
  close(fd);
  feeds_.erase(fd);
}

void StandinServer::FlushDirty() {
  std::vector<int> dirty;
  dirty.swap(dirty_);
  for (int fd : dirty) {
    auto it = channels_.find(fd);
    if (it == channels_.end()) continue;
    Channel* ch = it->second.get();
    ch->dirty = false;
    if (!Flush(ch)) continue;
    UpdateWatch(ch);
  }
}

void StandinServer::OnFeed(int fd, uint32_t events) {
  auto it = feeds_.find(fd);
  if (it == feeds_.end()) return;
  FeedConn* f = it->second.get();
  if (events & EPOLLERR) {
    CloseFeed(fd);
    return;
  }
  char buf[kFeedReadChunk];
  ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (r == 0) {
    // Bytes short of a whole record at the end are not an event.
    CloseFeed(fd);
    return;
  }
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CloseFeed(fd);
    return;
  }
  f->records.Add(buf, static_cast<size_t>(r),
                 [this](const char* records, size_t count) { BroadcastRecords(records, count); });
}

void StandinServer::BroadcastRecords(const char* records, size_t count) {
  broadcast_.Send(records, count, channels_, &dirty_);
}

Verdict StandinServer::Judge(const Connection& conn) const { return Decide(state_, conn); }

Verdict StandinServer::JudgeFromAnyThread(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return Decide(state_, conn);
}

// What Ask can hold: TCP connections (their SYNs) and UDP flows, either
// way; not pings.
static bool Holdable(const Connection& conn) {
  return conn.protocol == IPPROTO_TCP || conn.protocol == IPPROTO_UDP;
}

Verdict StandinServer::JudgeAskingFromAnyThread(const Connection& conn, bool can_hold) const {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    Verdict v = Decide(state_, conn);
    if (v.reason != VerdictReason::kWhitelistNoMatch && v.reason != VerdictReason::kListNoMatch) {
      return v;
    }
    if (!ProcAnswerNamedLocked(conn.command)) {
      auto n = any_thread_names_.find(conn.command);
      if (n != any_thread_names_.end()) return Verdict{n->second, VerdictReason::kAnswered, 0};
      bool ask = state_.switches().askUnknown != 0 && can_hold && Holdable(conn);
      return ask ? Verdict{false, VerdictReason::kAsked, 0} : v;
    }
  }
  // An answer kept for the process or an ancestor that started it after the
  // answer; the walk reads /proc outside the lock.
  bool blocked = false;
  if (ProcAnswerCovers(conn.pid, &blocked)) return Verdict{blocked, VerdictReason::kAnswered, 0};
  std::lock_guard<std::mutex> lock(state_mu_);
  Verdict v = Decide(state_, conn);
  if (v.reason != VerdictReason::kWhitelistNoMatch && v.reason != VerdictReason::kListNoMatch) {
    return v;
  }
  auto n = any_thread_names_.find(conn.command);
  if (n != any_thread_names_.end()) return Verdict{n->second, VerdictReason::kAnswered, 0};
  bool ask = state_.switches().askUnknown != 0 && can_hold && Holdable(conn);
  return ask ? Verdict{false, VerdictReason::kAsked, 0} : v;
}

void StandinServer::KeepAnswerForAnyThread(const std::string& name, bool blocked) {
  std::lock_guard<std::mutex> lock(state_mu_);
  any_thread_names_[name] = blocked;
}

void StandinServer::ForgetAnswerForAnyThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_mu_);
  any_thread_names_.erase(name);
}

bool StandinServer::ProcAnswerNamedLocked(const std::string& name) const {
  // Only an answer kept by the connecting process's own name can cover it:
  // every process from it up to the answered one carries that name. A
  // connection of any other program needs no walk.
  for (const auto& [pid, a] : any_thread_procs_) {
    if (strncmp(a.mark.exec_name, name.c_str(), sizeof a.mark.exec_name) == 0) return true;
  }
  return false;
}

bool StandinServer::ProcAnswerCovers(int32_t pid, bool* blocked) const {
  AncestorMark mark;
  int32_t by = FindCoveringAncestor(
      ancestry(), pid,
      [this](int32_t p, AncestorMark* m) {
        std::lock_guard<std::mutex> lock(state_mu_);
        auto it = any_thread_procs_.find(p);
        if (it == any_thread_procs_.end()) return false;
        *m = it->second.mark;
        m->tag = it->second.blocked ? 1 : 0;
        return true;
      },
      &mark);
  if (by == 0) return false;
  *blocked = mark.tag != 0;
  return true;
}

void StandinServer::KeepProcAnswerForAnyThread(int32_t pid, uint64_t start_time, bool blocked) {
  // The answer covers the processes started from now on, by the name the
  // process has now; one that has gone (or whose pid was given again) has
  // nothing to keep.
  ProcessLink link;
  uint64_t since = ancestry()->NowTicks();
  if (!ancestry()->Describe(pid, &link).ok() || link.start_time != start_time) return;
  // The answers of processes that have ended go now: their pids may be
  // given again, and nothing else removes them. Their /proc is read
  // outside the lock.
  std::vector<std::pair<int32_t, uint64_t>> kept;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    for (const auto& [p, a] : any_thread_procs_) kept.emplace_back(p, a.mark.start_time);
  }
  std::vector<std::pair<int32_t, uint64_t>> ended;
  for (const auto& [p, start] : kept) {
    ProcessLink now;
    if (!ancestry()->Describe(p, &now).ok() || now.start_time != start)
      ended.emplace_back(p, start);
  }
  ProcAnswer answer;
  answer.mark.start_time = start_time;
  answer.mark.since = since;
  memcpy(answer.mark.exec_name, link.exec_name, sizeof answer.mark.exec_name);
  answer.blocked = blocked;
  std::lock_guard<std::mutex> lock(state_mu_);
  for (const auto& [p, start] : ended) {
    auto it = any_thread_procs_.find(p);
    if (it != any_thread_procs_.end() && it->second.mark.start_time == start)
      any_thread_procs_.erase(it);
  }
  // Bounded by the processes that run: at most one answer each.
  any_thread_procs_[pid] = answer;
}

void StandinServer::ClearAnswersForAnyThread() {
  std::lock_guard<std::mutex> lock(state_mu_);
  any_thread_names_.clear();
  any_thread_procs_.clear();
}

std::vector<int32_t> StandinServer::ProcIdsFromAnyThread() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_.ProcIds();
}

std::vector<int> StandinServer::ListedOfFromAnyThread(const std::vector<int>& pids) const {
  std::vector<int> listed;
  std::lock_guard<std::mutex> lock(state_mu_);
  for (int pid : pids) {
    if (state_.ProcHash(pid) != nullptr) listed.push_back(pid);
  }
  return listed;
}

void StandinServer::Report(const Connection& conn, const Verdict& verdict) {
  ConnectionEvent ev;
  ev.record = MakeEventRecord(conn, verdict.blocked, ProcHashOf(state_, conn));
  ev.protocol = conn.protocol;
  ev.reason = verdict.reason;
  ev.rule_id = verdict.rule;
  if (state_.switches().logLevel >= 1) {
    connection_log_.Write("kestrunenke: %s %s pid %d %s port %u: %s (%s)",
                          conn.direction == Direction::kOutgoing ? "outgoing" : "incoming",
                          conn.command.c_str(), conn.pid, conn.remote.AddressText().c_str(),
                          conn.remote.port, verdict.blocked ? "blocked" : "allowed",
                          VerdictReasonName(verdict.reason));
  }
  BroadcastJudged(&ev, 1);
}

void StandinServer::BroadcastJudged(ConnectionEvent* events, size_t count) {
  std::vector<kestrune_info> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ConnectionEvent& ev = events[i];
    ev.rule = ev.rule_id != 0 ? state_.AppIndex(ev.rule_id) : -1;
    // The monitoring channels learn the entry too, so that a click on the
    // event's notification finds the rule as the filter matched it.
    ev.record.matchedRule = ev.rule >= 0 ? static_cast<uint32_t>(ev.rule) + 1 : 0;
    if (ev.rule >= 0 && !ev.counted) {
      RuleHits& h = hits_[ev.rule_id];
      ++h.count;
      h.last = clock_->WallNow();
    }
    if (connection_listener_) connection_listener_(ev);
    records.push_back(ev.record);
  }
  BroadcastRecords(reinterpret_cast<const char*>(records.data()), records.size());
}

}  // namespace kestrune
