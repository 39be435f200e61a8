// The fake of event_lookups.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_
#define KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/process/event_lookups.h"

namespace kestrune {

// Answers from tables. Configure before use (the tables are read by
// whichever thread calls); the counters and the hold are thread-safe.
class FakeEventLookups : public EventLookups {
 public:
  FakeEventLookups() = default;
  // Lets held calls go and waits for every name lookup under way to return,
  // so that a thread still inside getnameinfo never outlives the fake.
  ~FakeEventLookups() override;

  // Numeric address text (as inet_ntop writes it) to host name; a missing
  // address fails with EAI_NONAME unless `numeric_fallback` is set, in which
  // case it yields the numeric text, as getnameinfo without flags does.
  std::map<std::string, std::string> names;
  bool numeric_fallback = false;
  std::map<int, std::string> paths;

  // Name lookups that answer late: numeric address text to the time the
  // call takes before it answers as above.
  std::map<std::string, std::chrono::milliseconds> delays;

  // A resolver that does not answer: while held, every name lookup waits
  // (after counting itself in name_lookups) until Release.
  void Hold();
  void Release();
  // Waits until `n` name lookups have begun / returned; false after `timeout`.
  bool WaitForLookups(int n, std::chrono::milliseconds timeout);
  bool WaitForReturns(int n, std::chrono::milliseconds timeout);

  int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) override;
  int proc_pidpath(int pid, char* buf, uint32_t size) override;

  std::atomic<int> name_lookups{0};
  std::atomic<int> name_returns{0};
  std::atomic<int> path_lookups{0};
  // Family and length of the last address looked up.
  std::atomic<int> last_family{-1};
  std::atomic<int> last_salen{-1};

 private:
  int Answer(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen);

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_EVENT_LOOKUPS_FAKE_H_
