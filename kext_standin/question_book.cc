/*
 * Keeps held connections waiting until an answer, a deadline or a stop decides them. Ask enters a
 * question in three tables that must agree: pending_ by number, deadlines_ by time and per_app_ as
 * a count by command name. Answer, OnTimer and WithdrawAll all settle questions through Finish,
 * which alone takes them out of the three tables, tells the channels and runs the decide callback.
 * Answers kept by name live in names_; those for good also go to the answers file, which Start
 * reads back. Start must run before Ask, since without its timer no deadline fires.
 */
#include "kext_standin/question_book.h"

#include <errno.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "platform/base/file_system.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

// The answers file is small: one line per application answered for good.
constexpr size_t kMaxAnswersFileBytes = 1 << 20;

// The backslash is escaped along with the two separators so that a reader can undo it: a real tab
// comes out as a backslash and t, while a backslash already in the text comes out doubled.
void AppendEscaped(std::string_view text, std::string* out) {
  for (char c : text) {
    if (c == '\t') {
      *out += "\\t";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\\') {
      *out += "\\\\";
    } else {
      *out += c;
    }
  }
}

}  // namespace

// clock_ is chosen from options_, not from the moved-from parameter; this works because the class
// declares options_ before clock_, and members are initialised in that order.
QuestionBook::QuestionBook(EventLoop* loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : SystemClock()) {}

QuestionBook::~QuestionBook() = default;

SysResult QuestionBook::Start() {
  if (SysResult r = loop_->NewTimer([this] { OnTimer(); }, &timer_); !r.ok()) return r;
  if (options_.answers_path.empty()) return SysResult::Ok();
  std::string text;
  SysResult r =
      ReadWholeFile(DefaultFileSystem(), options_.answers_path, kMaxAnswersFileBytes, &text);
  if (!r.ok()) {
    if (r.error != ENOENT) {
      NSLog("kestrunenke: cannot read the answers kept for good (%s): %s",
            options_.answers_path.c_str(), r.message.c_str());
    }
    return SysResult::Ok();
  }
  names_ = ParseAnswersFile(text);
  return SysResult::Ok();
}

uint32_t QuestionBook::Ask(HeldConnection conn, Decide decide) {
  ConnectionInfo info;
  if (!DecodeConnectionInfo(conn.event.record, &info)) return 0;
  std::string name(info.name);
  if (pending_.size() >= options_.max_pending) return 0;
  // A name seen for the first time starts at 0 here. The total is checked earlier, so a refusal on
  // that bound leaves no counter behind.
  size_t& of_app = per_app_[name];
  if (of_app >= options_.max_per_app) return 0;
  ++of_app;
  // Numbers are not reused while a question with the number waits.
  do {
    // After 4294967295 the number wraps to 0, which is passed over because 0 is how Ask reports a
    // refusal.
    ++last_id_;
  } while (last_id_ == 0 || pending_.count(last_id_) > 0);
  uint32_t id = last_id_;
  Pending& p = pending_[id];
  p.id = id;
  p.conn = std::move(conn);
  p.deadline = clock_->Now() + options_.timeout;
  p.decide = std::move(decide);
  // Worked out before the insert, since afterwards the new deadline would be compared with itself.
  // With one fixed timeout, the new question is normally the soonest only when no other waits.
  bool soonest = deadlines_.empty() || p.deadline < deadlines_.begin()->first;
  deadlines_.emplace(p.deadline, id);
  if (soonest) ArmTimer();

  QuestionEvent q;
  q.id = id;
  DecodeConnectionInfo(p.conn.event.record, &q.conn);
  q.conn.blocked = Whitelist();
  q.seconds = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.timeout).count());
  q.protocol = p.conn.event.protocol;
  // The question is in all three tables before its event goes out, so an answer given from within
  // the hook already finds it.
  if (hooks_.broadcast) hooks_.broadcast(EncodeQuestionEvent(q));
  return id;
}

void QuestionBook::Finish(uint32_t id, bool blocked, VerdictReason reason) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Moved out and erased before any callback runs, so a callback may use the book again, and a
  // second Finish for the same number returns early instead of deciding twice.
  Pending p = std::move(it->second);
  pending_.erase(it);
  deadlines_.erase({p.deadline, id});
  ConnectionInfo info;
  if (DecodeConnectionInfo(p.conn.event.record, &info)) {
    auto a = per_app_.find(std::string(info.name));
    // The count goes when it reaches zero, so the map holds only applications with a question
    // waiting.
    if (a != per_app_.end() && --a->second == 0) per_app_.erase(a);
  }
  QuestionEvent end;
  end.end = true;
  end.id = id;
  end.conn.blocked = blocked;
  if (hooks_.broadcast) hooks_.broadcast(EncodeQuestionEvent(end));
  if (p.decide) p.decide(blocked, reason);
}

int QuestionBook::Answer(const kestrune_answer& answer) {
  auto it = pending_.find(answer.question);
  if (it == pending_.end()) return ENOENT;
  const bool blocked = answer.verdict == static_cast<uint32_t>(AnswerVerdict::kDeny);
  const auto duration = static_cast<AnswerDuration>(answer.duration);
  // A copy, so the record and path stay valid whatever the hooks below do to pending_.
  const HeldConnection conn = it->second.conn;
  ConnectionInfo info;
  DecodeConnectionInfo(conn.event.record, &info);
  const std::string name(info.name);
  const int32_t pid = info.pid;
  int err = 0;

  // Which other waiting questions the answer decides too.
  std::function<bool(const Pending&)> also = [](const Pending&) { return false; };
  switch (duration) {
    case AnswerDuration::kOnce:
      break;
    case AnswerDuration::kUntilQuit:
      if (hooks_.keep_proc) hooks_.keep_proc(pid, blocked);
      also = [pid](const Pending& p) {
        ConnectionInfo i;
        return DecodeConnectionInfo(p.conn.event.record, &i) && i.pid == pid;
      };
      break;
    case AnswerDuration::kUntilRestart:
    case AnswerDuration::kAlways: {
      // For good in the direction the mode's list expresses is a rule in
      // that list; everything else is an answer kept by name.
      const bool as_rule = duration == AnswerDuration::kAlways && Whitelist() != blocked;
      // In whitelist mode an "always" allow gives true != false and becomes a rule, while an
      // "always" deny gives true != true and is kept by name. In list mode it is the other way
      // round.
      if (as_rule) {
        err = hooks_.add_rule ? hooks_.add_rule(name, std::string(info.hash), conn.path) : ENOTSUP;
      } else {
        KeptAnswer& kept = names_[name];
        const bool was_for_good = kept.for_good;
        kept.blocked = blocked;
        kept.for_good = duration == AnswerDuration::kAlways;
        if (hooks_.keep_name) hooks_.keep_name(name, blocked);
        // was_for_good matters when an "always" answer is replaced by one until restart: the old
        // line has to leave the file. A new answer until restart doesn't touch the file.
        if (kept.for_good || was_for_good) err = WriteAnswersFile();
      }
      also = [name](const Pending& p) {
        ConnectionInfo i;
        return DecodeConnectionInfo(p.conn.event.record, &i) && i.name == name;
      };
      break;
    }
  }
  // The numbers are collected first because Finish erases from pending_, which would break the
  // loop over it.
  std::vector<uint32_t> decided{answer.question};
  for (const auto& [id, p] : pending_) {
    if (id != answer.question && also(p)) decided.push_back(id);
  }
  for (uint32_t id : decided) Finish(id, blocked, VerdictReason::kAnswered);
  return err;
}

// The mode is read once, so all the questions get the same verdict. The loop takes the first entry
// afresh each time, as Finish erases it.
void QuestionBook::WithdrawAll(VerdictReason reason) {
  const bool blocked = Whitelist();
  while (!pending_.empty()) Finish(pending_.begin()->first, blocked, reason);
}

// The pointer holds until that question is finished; adding or removing others doesn't move map
// entries.
const QuestionBook::Pending* QuestionBook::Find(uint32_t id) const {
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : &it->second;
}

void QuestionBook::OnTimer() {
  const Clock::time_point now = clock_->Now();
  const bool blocked = Whitelist();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    uint32_t id = deadlines_.begin()->second;
    Finish(id, blocked, VerdictReason::kAskTimedOut);
  }
  ArmTimer();
}

void QuestionBook::ArmTimer() {
  // There is no timer until Start has made one.
  if (!timer_) return;
  if (deadlines_.empty()) {
    timer_->Cancel();
    return;
  }
  // The cast cuts off fractions: with 5.7 ms left the timer is armed for 5, fires early, and
  // OnTimer finds nothing due and arms it again for 1. An overdue deadline gives a negative wait,
  // which also becomes 1.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.begin()->first -
                                                                    clock_->Now());
  // At least a millisecond: an armed timer of 0 would be a disarmed one.
  timer_->Arm(std::max(wait, std::chrono::milliseconds(1)));
}

std::string QuestionBook::Listing() const {
  std::string out;
  const Clock::time_point now = clock_->Now();
  const bool whitelist = Whitelist();
  for (const auto& entry : pending_) {  // ids grow: oldest first
    const Pending* p = &entry.second;
    ConnectionInfo info;
    if (!DecodeConnectionInfo(p->conn.event.record, &info)) continue;
    // Rounded up: a question just asked has its whole time left.
    long left = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      p->deadline - now + std::chrono::milliseconds(999))
                                      .count());
    out += std::to_string(p->id) + "\t" + std::to_string(info.pid) + "\t" +
           std::to_string(p->conn.uid) + "\t" + std::to_string(p->conn.ppid) + "\t";
    AppendEscaped(info.name, &out);
    out += "\t";
    AppendEscaped(p->conn.path, &out);
    out += info.direction == Direction::kIncoming ? "\tin\t" : "\tout\t";
    out += p->conn.event.protocol == IPPROTO_UDP ? "udp\t" : "tcp\t";
    // An overdue question whose timer has not run yet shows 0 seconds, not a negative number.
    out += info.remote.AddressText() + "\t" + std::to_string(info.remote.port) + "\t" +
           std::to_string(std::max(left, 0L)) + "\t" + (whitelist ? "deny" : "allow") + "\n";
  }
  return out;
}

int QuestionBook::Forget(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) return ENOENT;
  // Read before the erase, which ends the iterator's life.
  bool for_good = it->second.for_good;
  names_.erase(it);
  if (hooks_.forget_name) hooks_.forget_name(name);
  return for_good ? WriteAnswersFile() : 0;
}

std::string QuestionBook::AnswersListing() const {
  std::string out;
  for (const auto& [name, a] : names_) {
    out += a.blocked ? "deny\t" : "allow\t";
    out += a.for_good ? "always\t" : "restart\t";
    out += name + "\n";
  }
  return out;
}

std::string QuestionBook::AnswersFileText(const std::map<std::string, KeptAnswer>& answers) {
  std::string out =
      "# Answers kept for good by kestrunenke: \"allow\" or \"deny\", a tab, the command name.\n";
  for (const auto& [name, a] : answers) {
    // Answers until restart stay in memory only.
    if (!a.for_good) continue;
    out += a.blocked ? "deny\t" : "allow\t";
    out += name + "\n";
  }
  return out;
}

std::map<std::string, KeptAnswer> QuestionBook::ParseAnswersFile(std::string_view text) {
  std::map<std::string, KeptAnswer> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still read: the rest of the text is then the line, and
    // the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t tab = line.find('\t');
    // This also skips the heading that AnswersFileText writes, which contains no tab character.
    if (tab == std::string_view::npos) continue;
    std::string_view verdict = line.substr(0, tab);
    std::string_view name = line.substr(tab + 1);
    // A command name has at most 15 bytes and no line feed or NUL.
    if (name.empty() || name.size() >= 16 || name.find('\0') != std::string_view::npos) continue;
    if (verdict != "allow" && verdict != "deny") continue;
    // When a name occurs twice, the later line wins.
    out[std::string(name)] = KeptAnswer{verdict == "deny", true};
  }
  return out;
}

int QuestionBook::WriteAnswersFile() {
  if (options_.answers_path.empty()) return 0;
  if (SysResult r = MakeParentDirs(options_.answers_path); !r.ok()) {
    NSLog("kestrunenke: cannot keep the answers for good: %s", r.message.c_str());
    return r.error;
  }
  // The whole file is rewritten from names_ each time, so a removed answer disappears simply by
  // not being written.
  SysResult r = WriteFileAtomically(DefaultFileSystem(), options_.answers_path,
                                    AnswersFileText(names_), 0600);
  if (!r.ok()) {
    NSLog("kestrunenke: cannot keep the answers for good: %s", r.message.c_str());
    return r.error;
  }
  return 0;
}

}  // namespace kestrune
