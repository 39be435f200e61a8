#include "notifier/host_name_lookups.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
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
  bool LookupWith(HostNameLookups* pool, std::optional<std::string>* name,
                  HostNameLookups::Done done) const {
    return pool->Lookup(key, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), name,
                        std::move(done));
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

// The answers Lookup hands on, as the pool's threads give them.
struct Answers {
  HostNameLookups::Done Taker() {
    return [this](const std::optional<std::string>& name) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(name.value_or("-"));
    };
  }
  // Waits until `n` have come (false after 10 s); then they are sorted.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (got.size() >= n) {
          std::sort(got.begin(), got.end());
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// Lookup never waits, even with the resolver silent (a wait would hang
// here); callers of one address share its lookup; the answer, a name or a
// failure, is kept and returned at once afterwards.
TEST(HostNameLookupsTest, LookupNeverWaitsAndHandsTheAnswerOn) {
  FakeEventLookups fake;
  fake.names = {{"192.0.2.1", "one.example"}};
  fake.Hold();
  HostNameLookups pool(&fake);
  Address a("192.0.2.1"), b("192.0.2.2");
  Answers answers;
  std::optional<std::string> name;
  EXPECT_FALSE(a.LookupWith(&pool, &name, answers.Taker()));
  EXPECT_FALSE(a.LookupWith(&pool, &name, answers.Taker()));
  EXPECT_FALSE(b.LookupWith(&pool, &name, answers.Taker()));
  fake.Release();
  ASSERT_TRUE(answers.WaitFor(3));
  EXPECT_EQ(answers.got, (std::vector<std::string>{"-", "one.example", "one.example"}));
  EXPECT_EQ(fake.name_lookups, 2);

  EXPECT_TRUE(a.LookupWith(&pool, &name, answers.Taker()));
  EXPECT_EQ(name, "one.example");
  EXPECT_TRUE(b.LookupWith(&pool, &name, answers.Taker()));
  EXPECT_FALSE(name);
  EXPECT_EQ(fake.name_lookups, 2);
  EXPECT_EQ(answers.got.size(), 3u);
}

// The bounds: a lookup pushed out of the full waiting queue never answers,
// and one lookup hands its answer to kMaxJoined callers at most.
TEST(HostNameLookupsTest, LookupIsBoundedAndADroppedOneNeverAnswers) {
  FakeEventLookups fake;
  fake.numeric_fallback = true;
  fake.Hold();
  HostNameLookups::Limits limits;
  limits.threads = 1;
  limits.max_waiting = 1;
  HostNameLookups pool(&fake, limits);
  Address a("198.51.100.1"), b("198.51.100.2"), c("198.51.100.3");
  Answers answers;
  std::optional<std::string> name;
  for (size_t i = 0; i < HostNameLookups::kMaxJoined + 6; ++i) {
    a.LookupWith(&pool, &name, answers.Taker());
  }
  ASSERT_TRUE(fake.WaitForLookups(1, 10s));  // a runs; b waits, then c pushes it out
  b.LookupWith(&pool, &name, answers.Taker());
  c.LookupWith(&pool, &name, answers.Taker());
  fake.Release();
  ASSERT_TRUE(fake.WaitForReturns(2, 10s));
  ASSERT_TRUE(answers.WaitFor(HostNameLookups::kMaxJoined + 1));
  std::this_thread::sleep_for(20ms);  // nothing else is on its way
  std::lock_guard<std::mutex> lock(answers.mu);
  EXPECT_EQ(answers.got.size(), HostNameLookups::kMaxJoined + 1);
  EXPECT_EQ(std::count(answers.got.begin(), answers.got.end(), "198.51.100.3"), 1);
  EXPECT_EQ(std::count(answers.got.begin(), answers.got.end(), "198.51.100.2"), 0);
  EXPECT_EQ(fake.name_lookups, 2);
}

// A lookup that returns after its pool went hands nothing on: its callers
// may be gone too.
TEST(HostNameLookupsTest, NoAnswerIsHandedOnOnceThePoolIsGone) {
  FakeEventLookups fake;
  fake.names = {{"192.0.2.9", "late.example"}};
  fake.Hold();
  Answers answers;
  {
    HostNameLookups pool(&fake);
    std::optional<std::string> name;
    Address("192.0.2.9").LookupWith(&pool, &name, answers.Taker());
    ASSERT_TRUE(fake.WaitForLookups(1, 10s));
  }
  fake.Release();
  ASSERT_TRUE(fake.WaitForReturns(1, 10s));
  std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> lock(answers.mu);
  EXPECT_TRUE(answers.got.empty());
}

TEST(HostNameLookupsTest, AddressesWithoutAName) {
  struct Case {
    const char* address;
    bool without_name;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"169.254.10.20", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"ff02::fb", true},
      {"ff0e::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:224.0.0.1", true},
      {"192.0.2.7", false},
      {"10.1.2.3", false},
      {"128.0.0.1", false},
      {"169.253.1.1", false},
      {"240.0.0.1", false},
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"::2", false},
      {"::ffff:192.0.2.7", false},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    ASSERT_TRUE(Endpoint::FromText(c.address, 0, &ep)) << c.address;
    EXPECT_EQ(IsAddressWithoutName(ep), c.without_name) << c.address;
  }
  EXPECT_TRUE(IsAddressWithoutName(Endpoint{}));  // no family
}

TEST(HostNameLookupsTest, ShownHostNames) {
  const std::string long_name = std::string(150, 'a') + ".evil.example";
  struct Case {
    std::string name;
    std::optional<std::string> shown;
  } cases[] = {
      {"example.org", "example.org"},
      {"<b>bold</b>.example", "<b>bold</b>.example"},  // text; markup callers escape it
      {"b\xc3\xbc"
       "cher.example",
       "b\xc3\xbc"
       "cher.example"},
      {"", std::nullopt},
      {"a\nb.example", std::nullopt},
      {"a\x1b[2Jb.example", std::nullopt},
      {"a\x7f.example", std::nullopt},
      {"a\xc2\x85.example", std::nullopt},  // C1 (NEL)
      {"moc.\xe2\x80\xae"
       "elgoog.example",
       std::nullopt},  // right-to-left override
      {"a\xe2\x81\xa6"
       "b.example",
       std::nullopt},                   // left-to-right isolate
      {"a\xff.example", std::nullopt},  // not UTF-8
      {"10.0.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {std::string(kMaxShownHostNameChars, 'x'), std::string(kMaxShownHostNameChars, 'x')},
      {long_name,
       "\xe2\x80\xa6" + long_name.substr(long_name.size() - (kMaxShownHostNameChars - 1))},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownHostName(c.name), c.shown) << c.name;
  // Cut by characters, never inside one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é
  std::optional<std::string> shown = ShownHostName(wide);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "\xe2\x80\xa6" + wide.substr(wide.size() - 2 * (kMaxShownHostNameChars - 1)));
}

}  // namespace
}  // namespace kestrune
