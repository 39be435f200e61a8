#include "notifier/host_name_lookups.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/process/event_lookups_fake.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct Address {
  explicit Address(const char* text) : key(std::string("4") + text) {
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
  }
  HostNameLookups::Answer ResolveWith(HostNameLookups* pool) const {
    return pool->Resolve(key, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
  }
  std::string key;
  sockaddr_in sin{};
};

// The name kept for `a` once its lookup's thread has stored it (just after
// the call returns); asking meanwhile starts no second lookup.
std::optional<std::string> KeptName(HostNameLookups* pool, const Address& a) {
  std::optional<std::string> name;
  for (int i = 0; i < 5000 && !(name = a.ResolveWith(pool).name); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  return name;
}

// Every thread is inside a lookup that does not return: the next address
// gets no wait at all, however long the wait for a free thread would be.
TEST(HostNameLookupsTest, BusyPoolAnswersAtOnce) {
  FakeEventLookups fake;
  fake.Hold();
  HostNameLookups::Limits limits;
  limits.threads = 2;
  limits.wait = 60s;
  HostNameLookups pool(&fake, limits);
  std::vector<std::thread> waiting;
  for (const char* a : {"192.0.2.1", "192.0.2.2"}) {
    waiting.emplace_back([&pool, a] {
      HostNameLookups::Answer answer = Address(a).ResolveWith(&pool);
      EXPECT_EQ(answer.name, "late.example");
    });
  }
  ASSERT_TRUE(fake.WaitForLookups(2, 10s));
  auto start = std::chrono::steady_clock::now();
  HostNameLookups::Answer third = Address("192.0.2.3").ResolveWith(&pool);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(third.name);
  EXPECT_TRUE(third.report_failure);
  EXPECT_EQ(fake.name_lookups, 2);  // waits for a thread
  fake.names = {
      {"192.0.2.1", "late.example"}, {"192.0.2.2", "late.example"}, {"192.0.2.3", "third.example"}};
  fake.Release();
  for (auto& t : waiting) t.join();
  ASSERT_TRUE(fake.WaitForReturns(3, 10s));
  EXPECT_EQ(KeptName(&pool, Address("192.0.2.3")), "third.example");
  EXPECT_EQ(fake.name_lookups, 3);
}

// Lookups waiting for a thread are bounded: beyond the limit the oldest is
// dropped, and its address is looked up anew when it comes back.
TEST(HostNameLookupsTest, OldestWaitingLookupIsDropped) {
  FakeEventLookups fake;
  fake.numeric_fallback = true;
  fake.Hold();
  HostNameLookups::Limits limits;
  limits.threads = 1;
  limits.max_waiting = 2;
  limits.wait = 0ms;
  HostNameLookups pool(&fake, limits);
  Address a("198.51.100.1"), b("198.51.100.2"), c("198.51.100.3"), d("198.51.100.4");
  EXPECT_TRUE(a.ResolveWith(&pool).report_failure);
  ASSERT_TRUE(fake.WaitForLookups(1, 10s));
  for (const Address* x : {&b, &c, &d}) EXPECT_FALSE(x->ResolveWith(&pool).name);
  fake.Release();
  ASSERT_TRUE(fake.WaitForReturns(3, 10s));
  EXPECT_EQ(KeptName(&pool, c), "198.51.100.3");
  EXPECT_EQ(KeptName(&pool, d), "198.51.100.4");
  EXPECT_EQ(fake.name_lookups, 3);
  // b's lookup never ran: asking again starts it.
  fake.Hold();
  HostNameLookups::Answer again = b.ResolveWith(&pool);
  EXPECT_FALSE(again.name);
  EXPECT_TRUE(again.report_failure);
  fake.Release();
  ASSERT_TRUE(fake.WaitForReturns(4, 10s));
  EXPECT_EQ(KeptName(&pool, b), "198.51.100.2");
}

// One lookup per address at a time; the failure is reported to the first
// caller only, also when the lookup fails later.
TEST(HostNameLookupsTest, OneLookupPerAddressAndOneReport) {
  FakeEventLookups fake;
  fake.Hold();
  HostNameLookups::Limits limits;
  limits.wait = 20ms;
  HostNameLookups pool(&fake, limits);
  Address a("203.0.113.5");
  EXPECT_TRUE(a.ResolveWith(&pool).report_failure);
  for (int i = 0; i < 3; ++i) {
    HostNameLookups::Answer answer = a.ResolveWith(&pool);
    EXPECT_FALSE(answer.name);
    EXPECT_FALSE(answer.report_failure);
  }
  fake.Release();
  ASSERT_TRUE(fake.WaitForReturns(1, 10s));
  HostNameLookups::Answer kept = a.ResolveWith(&pool);  // the failure, kept
  EXPECT_FALSE(kept.name);
  EXPECT_FALSE(kept.report_failure);
  EXPECT_EQ(fake.name_lookups, 1);
}

// The pool goes while its thread is stuck in the resolver: the destructor
// returns without it, and the thread ends on its own once the call returns.
TEST(HostNameLookupsTest, DestructionDoesNotWaitForTheResolver) {
  FakeEventLookups fake;
  fake.Hold();
  {
    HostNameLookups::Limits limits;
    limits.wait = 0ms;
    HostNameLookups pool(&fake, limits);
    Address("192.0.2.9").ResolveWith(&pool);
    Address("192.0.2.10").ResolveWith(&pool);
    ASSERT_TRUE(fake.WaitForLookups(2, 10s));
  }
  fake.Release();
  EXPECT_TRUE(fake.WaitForReturns(2, 10s));
}

}  // namespace
}  // namespace kestrune
