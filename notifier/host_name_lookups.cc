#include "notifier/host_name_lookups.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kext_client/utf8.h"

namespace kestrune {
namespace {

constexpr size_t kHostSize = 1025;

// The next code point of valid UTF-8 `s` at `*at`, which moves past it.
uint32_t NextCodePoint(std::string_view s, size_t* at) {
  auto b = static_cast<unsigned char>(s[*at]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
  for (size_t i = 1; i < n && *at + i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[*at + i]) & 0x3F);
  }
  *at += n;
  return cp;
}

// C0, DEL and C1, and the bidirectional controls (embeddings, overrides,
// isolates, the marks): none belongs in a host name, and each can make the
// line read as something it is not.
bool IsControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// One address's lookup, from the moment it is asked for until its answer is
// kept. Shared by the waiting caller and the thread that runs it.
struct HostNameLookups::Pending {
  bool done = false;
  std::optional<std::string> answer;
  // A caller has shown the address without a name for this lookup.
  bool reported = false;
  // The callers of Lookup waiting for the answer.
  std::vector<Done> joined;
};

struct HostNameLookups::Job {
  std::string key;
  sockaddr_storage addr;
  socklen_t salen;
  std::shared_ptr<Pending> pending;
};

std::string HostNameKey(const Endpoint& address) {
  std::string key(1, address.family == AF_INET ? '4' : '6');
  key.append(reinterpret_cast<const char*>(address.addr), address.family == AF_INET ? 4 : 16);
  return key;
}

bool IsAddressWithoutName(const Endpoint& address) {
  const uint8_t* a = address.addr;
  if (address.family == AF_INET6) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t kZero[16] = {};
    if (memcmp(a, kMapped, sizeof(kMapped)) == 0) {
      a += 12;  // an IPv4 address in IPv6 form: judged as the IPv4 one
    } else {
      bool unspecified = memcmp(a, kZero, 16) == 0;
      bool loopback = memcmp(a, kZero, 15) == 0 && a[15] == 1;
      bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;  // fe80::/10
      bool multicast = a[0] == 0xFF;                            // ff00::/8
      return unspecified || loopback || link_local || multicast;
    }
  } else if (address.family != AF_INET) {
    return true;  // no address at all
  }
  bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool loopback = a[0] == 127;                   // 127.0.0.0/8
  bool link_local = a[0] == 169 && a[1] == 254;  // 169.254.0.0/16
  bool multicast = a[0] >= 224 && a[0] <= 239;   // 224.0.0.0/4
  return unspecified || loopback || link_local || multicast;
}

std::optional<std::string> ShownHostName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return std::nullopt;
  std::vector<size_t> starts;  // where each character begins
  for (size_t at = 0; at < name.size();) {
    starts.push_back(at);
    if (IsControl(NextCodePoint(name, &at))) return std::nullopt;
  }
  std::string text(name);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
      inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    return std::nullopt;
  }
  if (starts.size() <= kMaxShownHostNameChars) return text;
  // The end says whose name it is ("….example.org"); the start is what an
  // impostor would pad.
  return "…" + text.substr(starts[starts.size() - (kMaxShownHostNameChars - 1)]);
}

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
    s->cache.Store(job.key, answer);
    auto it = s->pending.find(job.key);
    if (it != s->pending.end() && it->second == job.pending) s->pending.erase(it);
    s->done_cv.notify_all();
    // Under the lock: once the destructor has taken it, none of these runs
    // any more, so their callers may go away with this object.
    std::vector<Done> joined = std::move(job.pending->joined);
    for (Done& done : joined) done(answer);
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
    p = StartLocked(key, sa, salen);
    if (p == nullptr) {
      // Given up: shown with the address, and reported as a failure.
      p = std::make_shared<Pending>();
      wait = false;
    }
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

bool HostNameLookups::Lookup(std::string_view key, const sockaddr* sa, socklen_t salen,
                             std::optional<std::string>* name, Done done) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.cache.Find(key, name)) return true;
  std::shared_ptr<Pending> p;
  auto it = s.pending.find(std::string(key));
  if (it != s.pending.end()) {
    p = it->second;  // under way already: its answer serves both
  } else if ((p = StartLocked(key, sa, salen)) == nullptr) {
    return false;
  }
  if (done && p->joined.size() < kMaxJoined) p->joined.push_back(std::move(done));
  return false;
}

std::shared_ptr<HostNameLookups::Pending> HostNameLookups::StartLocked(std::string_view key,
                                                                       const sockaddr* sa,
                                                                       socklen_t salen) {
  State& s = *state_;
  if (s.waiting.size() >= limits_.max_waiting) {
    // The oldest waiting lookup goes; its address is looked up anew when
    // it comes back, and its joined callers keep the address.
    auto old = s.pending.find(s.waiting.front().key);
    if (old != s.pending.end() && old->second == s.waiting.front().pending) s.pending.erase(old);
    s.waiting.pop_front();
  }
  Job job;
  job.key = std::string(key);
  memset(&job.addr, 0, sizeof(job.addr));
  memcpy(&job.addr, sa, std::min<size_t>(salen, sizeof(job.addr)));
  job.salen = salen;
  auto p = job.pending = std::make_shared<Pending>();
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
        return nullptr;
      }
    }
  }
  s.work_cv.notify_one();
  return p;
}

}  // namespace kestrune
