#include "notifier/host_name_lookups.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kext_client/utf8.h"

namespace kestrune {
namespace {

constexpr size_t kHostSize = 1025;

// One address's lookup, from the moment it is asked for until its answer is
// kept. Shared by the waiting caller and the thread that runs it.
struct Pending {
  bool done = false;
  std::optional<std::string> answer;
  // A caller has shown the address without a name for this lookup.
  bool reported = false;
};

struct Job {
  std::string key;
  sockaddr_storage addr;
  socklen_t salen;
  std::shared_ptr<Pending> pending;
};

}  // namespace

struct HostNameLookups::State {
  State(EventLookups* l, const Limits& limits)
      : lookups(l), cache(limits.ttl, limits.cache_capacity) {}

  EventLookups* const lookups;
  std::mutex mu;
  std::condition_variable work_cv;  // a job waits, or the pool stops
  std::condition_variable done_cv;  // a lookup has finished
  HostNameCache cache;
  std::deque<Job> waiting;
  // Lookups asked for and not yet kept, by key: one per address at a time.
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
  size_t threads = 0;  // started and not yet ended
  size_t busy = 0;     // inside getnameinfo
  bool stopped = false;
};

HostNameLookups::HostNameLookups(EventLookups* lookups) : HostNameLookups(lookups, Limits{}) {}

HostNameLookups::HostNameLookups(EventLookups* lookups, const Limits& limits)
    : limits_(limits), state_(std::make_shared<State>(lookups, limits)) {
  limits_.threads = std::max<size_t>(limits_.threads, 1);
}

HostNameLookups::~HostNameLookups() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    state_->waiting.clear();
    state_->pending.clear();
  }
  // Idle threads end now; busy ones when their getnameinfo returns. None is
  // joined: a thread may be waiting out a resolver's time-outs.
  state_->work_cv.notify_all();
  state_->done_cv.notify_all();
}

void HostNameLookups::Work(std::shared_ptr<State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->work_cv.wait(lock, [&] { return s->stopped || !s->waiting.empty(); });
    if (s->stopped) break;
    Job job = std::move(s->waiting.front());
    s->waiting.pop_front();
    ++s->busy;
    lock.unlock();

    char host[kHostSize];
    std::optional<std::string> answer;
    if (s->lookups->getnameinfo(reinterpret_cast<const sockaddr*>(&job.addr), job.salen, host,
                                sizeof(host)) == 0) {
      host[sizeof(host) - 1] = '\0';
      std::string_view text(host);
      answer = IsValidUtf8(text) ? std::string(text) : ReplaceInvalidUtf8(text);
    }

    lock.lock();
    --s->busy;
    if (s->stopped) break;
    job.pending->answer = answer;
    job.pending->done = true;
    s->cache.Store(job.key, std::move(answer));
    auto it = s->pending.find(job.key);
    if (it != s->pending.end() && it->second == job.pending) s->pending.erase(it);
    s->done_cv.notify_all();
  }
  --s->threads;
}

HostNameLookups::Answer HostNameLookups::Resolve(std::string_view key, const sockaddr* sa,
                                                 socklen_t salen) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  Answer result;
  if (s.cache.Find(key, &result.name)) return result;

  std::shared_ptr<Pending> p;
  bool wait;
  auto it = s.pending.find(std::string(key));
  if (it != s.pending.end()) {
    // Under way for an earlier event. Once one event has given up on it,
    // the next ones do not wait again: a burst for one silent address
    // would otherwise cost the wait for every event.
    p = it->second;
    wait = !p->reported;
  } else {
    wait = s.busy + s.waiting.size() < limits_.threads;
    if (s.waiting.size() >= limits_.max_waiting) {
      // The oldest waiting lookup goes; its address is looked up anew when
      // it comes back.
      auto old = s.pending.find(s.waiting.front().key);
      if (old != s.pending.end() && old->second == s.waiting.front().pending) s.pending.erase(old);
      s.waiting.pop_front();
    }
    Job job;
    job.key = std::string(key);
    memset(&job.addr, 0, sizeof(job.addr));
    memcpy(&job.addr, sa, std::min<size_t>(salen, sizeof(job.addr)));
    job.salen = salen;
    job.pending = p = std::make_shared<Pending>();
    s.waiting.push_back(std::move(job));
    s.pending.emplace(std::string(key), p);
    // A thread for each waiting job, up to the limit; they stay for later
    // lookups until the pool goes.
    if (s.threads - s.busy < s.waiting.size() && s.threads < limits_.threads) {
      try {
        std::thread(Work, state_).detach();
        ++s.threads;
      } catch (const std::system_error&) {
        // No thread now: the waiting job runs once one is free. Without any
        // thread at all nothing would ever run it, so it is given up.
        if (s.threads == 0) {
          s.waiting.pop_back();
          s.pending.erase(std::string(key));
          wait = false;
        }
      }
    }
    s.work_cv.notify_one();
  }

  if (wait) s.done_cv.wait_for(lock, limits_.wait, [&] { return p->done || s.stopped; });
  if (p->done) {
    result.name = p->answer;
    if (result.name) return result;
  }
  result.report_failure = !p->reported;
  p->reported = true;
  return result;
}

}  // namespace kestrune
