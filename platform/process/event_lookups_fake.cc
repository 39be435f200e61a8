/*
 * Answers look-ups from tables and lets a test stall name look-ups and watch them begin and end.
 * getnameinfo counts the call, waits while held, has Answer build the result, then counts the
 * return. One condition variable serves the hold, both Wait methods and the destructor.
 */
#include "platform/process/event_lookups_fake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <thread>

namespace kestrune {

FakeEventLookups::~FakeEventLookups() {
  // Has to come first: a held call never counts its return, so the wait below would not end.
  Release();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return name_returns.load() >= name_lookups.load(); });
}

void FakeEventLookups::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void FakeEventLookups::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

// The count runs from construction, so `n` is a total and not a number of new calls.
bool FakeEventLookups::WaitForLookups(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return name_lookups.load() >= n; });
}

bool FakeEventLookups::WaitForReturns(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return name_returns.load() >= n; });
}

int FakeEventLookups::getnameinfo(const sockaddr* sa, socklen_t salen, char* host,
                                  size_t hostlen) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++name_lookups;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
  }
  // Runs unlocked, so a configured delay holds up this call alone and not Hold, Release or other
  // look-ups.
  int rc = Answer(sa, salen, host, hostlen);
  // Told under the lock: once the destructor sees the count, this call
  // touches the fake no more.
  std::lock_guard<std::mutex> lock(mu_);
  ++name_returns;
  cv_.notify_all();
  return rc;
}

int FakeEventLookups::Answer(const sockaddr* sa, socklen_t salen, char* host, size_t hostlen) {
  last_family = sa->sa_family;
  last_salen = static_cast<int>(salen);
  char text[INET6_ADDRSTRLEN] = "";
  // The length is checked before the cast so that a short address is never read past its end; it
  // ends in EAI_FAMILY, like an unknown family.
  if (sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else if (sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6)) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
              sizeof(text));
  } else {
    return EAI_FAMILY;
  }
  if (auto d = delays.find(text); d != delays.end()) std::this_thread::sleep_for(d->second);
  std::string answer;
  auto it = names.find(text);
  if (it != names.end()) {
    answer = it->second;
  } else if (numeric_fallback) {
    answer = text;
  } else {
    return EAI_NONAME;
  }
  // The extra byte is the terminator: a 9-character name needs a `hostlen` of at least 10.
  if (answer.size() + 1 > hostlen) return EAI_OVERFLOW;
  memcpy(host, answer.c_str(), answer.size() + 1);
  return 0;
}

// Counts the call even when it finds nothing. An unknown pid and a path that does not fit both
// give 0 and leave `buf` untouched.
int FakeEventLookups::proc_pidpath(int pid, char* buf, uint32_t size) {
  ++path_lookups;
  auto it = paths.find(pid);
  if (it == paths.end() || it->second.size() + 1 > size) return 0;
  memcpy(buf, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

}  // namespace kestrune
