// Ask: the questions the filter holds connections for, and the answers that
// outlast one connection. A live engine that holds a connection no rule
// decides asks here; the question goes to every channel as an event, waits
// for an answer (option KESTRUNER_ANSWER) up to a timeout, and the engine is
// told the verdict once: the answer's, or on time-out the mode's verdict for
// no match. Answers last for the connection, until the application quits,
// until the filter restarts, or for good; the engine keeps the longer ones
// where it judges (Hooks), so that the application's next connections are
// decided without a question. "For good" in the direction the mode's list
// expresses (whitelist: allow, list: deny) becomes a rule; the other
// direction is kept here and in the answers file, which lasts across
// restarts.
//
// Bounded: at most max_pending questions at once and max_per_app for one
// application (its command name); past either, Ask refuses and the engine
// decides at once.
//
// Threading: the server's loop thread only.
#ifndef KESTRUNE_KEXT_STANDIN_QUESTION_BOOK_H_
#define KESTRUNE_KEXT_STANDIN_QUESTION_BOOK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kext_client/records.h"
#include "kext_standin/connection_event.h"
#include "kext_standin/event_loop.h"
#include "kext_standin/verdict.h"
#include "platform/base/clock.h"
#include "platform/base/sys_result.h"

namespace kestrune {

// The process of a held connection as the engine found it (the pid and
// name are the kernel's, in `event`); uid -1 when not known: then only an
// administrator may answer.
struct HeldConnection {
  ConnectionEvent event;  // the connection's record, protocol; its verdict is filled in later
  int64_t uid = -1;
  int32_t ppid = 0;
  std::string path;  // the executable
};

// An answer kept beyond its connection, by command name.
struct KeptAnswer {
  bool blocked = false;
  bool for_good = false;  // in the answers file; else until the filter restarts
};

class QuestionBook {
 public:
  // Runs once per question: the verdict and why (kAnswered, kAskTimedOut,
  // kAskStopped).
  using Decide = std::function<void(bool blocked, VerdictReason reason)>;

  struct Hooks {
    // Every question and end record, to every channel.
    std::function<void(const kestrune_info&)> broadcast;
    // Whether the mode is whitelist now (it gives the verdict for no match).
    std::function<bool()> whitelist;
    // Adds the rule "name, any address, any port" with the digest and path
    // given; 0 or the errno of the add.
    std::function<int(const std::string& name, const std::string& hash, const std::string& path)>
        add_rule;
    // The engine keeps an answer for a name (until told otherwise), or for
    // a process and the processes it starts (until it ends).
    std::function<void(const std::string& name, bool blocked)> keep_name;
    std::function<void(int32_t pid, bool blocked)> keep_proc;
    // The engine forgets the answer it keeps for a name.
    std::function<void(const std::string& name)> forget_name;
  };

  struct Options {
    size_t max_pending = 64;
    size_t max_per_app = 8;
    std::chrono::milliseconds timeout{30000};
    // The answers kept for good; empty: none are read or written.
    std::string answers_path;
    Clock* clock = nullptr;  // borrowed; null: SystemClock()
  };

  struct Pending {
    uint32_t id = 0;
    HeldConnection conn;
    Clock::time_point deadline;
    Decide decide;
  };

  // `loop` is borrowed and must outlive this.
  QuestionBook(EventLoop* loop, Options options);
  ~QuestionBook();
  QuestionBook(const QuestionBook&) = delete;
  QuestionBook& operator=(const QuestionBook&) = delete;

  // The server's hooks (broadcast, whitelist, add_rule); the keepers are
  // left as they are.
  void set_hooks(Hooks hooks) {
    hooks.keep_name = std::move(hooks_.keep_name);
    hooks.keep_proc = std::move(hooks_.keep_proc);
    hooks.forget_name = std::move(hooks_.forget_name);
    hooks_ = std::move(hooks);
  }
  // The live engine's keepers (Hooks::keep_name, keep_proc); empty: none.
  void set_keepers(std::function<void(const std::string& name, bool blocked)> keep_name,
                   std::function<void(int32_t pid, bool blocked)> keep_proc,
                   std::function<void(const std::string& name)> forget_name = nullptr) {
    hooks_.keep_name = std::move(keep_name);
    hooks_.keep_proc = std::move(keep_proc);
    hooks_.forget_name = std::move(forget_name);
  }

  // Makes the deadline timer and reads the answers file (a missing file is
  // none; a line that is not "allow<TAB>name" or "deny<TAB>name" is
  // skipped). Fails when no timer can be made.
  SysResult Start();

  // Asks about `conn`: returns the question's number (never 0) after its
  // event went out, or 0 when a bound is reached (nothing was sent, and
  // `decide` never runs). `decide` runs once, later.
  uint32_t Ask(HeldConnection conn, Decide decide);

  // Applies an answer: the question's connection gets its verdict, and a
  // longer answer decides every question waiting for the same process
  // (until quit) or name (restart, for good) too. Returns 0; ENOENT when
  // no such question waits; else the errno of adding the rule or writing
  // the answers file (the connections are decided all the same).
  int Answer(const kestrune_answer& answer);

  // Every waiting question gets the mode's verdict for no match, with
  // `reason` (the filter stops).
  void WithdrawAll(VerdictReason reason);

  // The question waiting with number `id`, or null.
  const Pending* Find(uint32_t id) const;
  size_t pending_count() const { return pending_.size(); }

  // Option KESTRUNER_GETQUESTIONS: one line per waiting question, oldest
  // first, fields separated by tabs: number, pid, uid (-1 unknown), parent
  // pid, command, executable, direction ("out", "in"), protocol ("tcp",
  // "udp"), remote address, remote port, seconds left, the verdict it gets
  // unanswered ("allow", "deny"). Tabs, line feeds and backslashes in texts
  // are escaped (\t \n \\).
  std::string Listing() const;

  // Forgets the answer kept for command name `name`: 0, ENOENT when none
  // is kept, or the errno of rewriting the answers file (it is forgotten
  // all the same).
  int Forget(const std::string& name);

  // Option KESTRUNER_GETANSWERS: one line per answer kept by name, sorted
  // by name: "allow" or "deny", a tab, "always" or "restart", a tab, the
  // name.
  std::string AnswersListing() const;

  // Answers kept by command name.
  const std::map<std::string, KeptAnswer>& name_answers() const { return names_; }

  // The answers file's text of `answers` (those for good) and its reading.
  // Pure.
  static std::string AnswersFileText(const std::map<std::string, KeptAnswer>& answers);
  static std::map<std::string, KeptAnswer> ParseAnswersFile(std::string_view text);

 private:
  bool Whitelist() const { return hooks_.whitelist ? hooks_.whitelist() : false; }
  // Takes question `id` out and runs its decide.
  void Finish(uint32_t id, bool blocked, VerdictReason reason);
  void OnTimer();
  void ArmTimer();
  int WriteAnswersFile();

  EventLoop* loop_;
  Options options_;
  Clock* clock_;
  Hooks hooks_;
  std::unique_ptr<EventLoop::Timer> timer_;
  uint32_t last_id_ = 0;
  std::map<uint32_t, Pending> pending_;
  std::set<std::pair<Clock::time_point, uint32_t>> deadlines_;
  std::map<std::string, size_t> per_app_;
  std::map<std::string, KeptAnswer> names_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_QUESTION_BOOK_H_
