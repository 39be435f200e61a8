// The notifier's question queue with a recording window and the in-memory
// filter: one question shown at a time, oldest first, with the number
// waiting; the listing's details in the text; a question ended elsewhere
// leaves the window; an answer the filter refuses asks again. The
// destination's host name from the lookups on the fake resolver: kept ones
// at once, late ones into the question while it is shown, none for
// addresses without a name or for the notifier's own connections.
#include "notifier/question_asker.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kext_client/fake_kext.h"
#include "notifier/kestrune_notifier.h"
#include "platform/process/event_lookups_fake.h"
#include "platform/ui/ui_console.h"
#include "platform/ui/user_defaults_fake.h"

namespace kestrune {
namespace {

class RecordingWindow : public QuestionWindow {
 public:
  struct Shown {
    ConnectionQuestion q;
    size_t waiting;
  };
  void Ask(const ConnectionQuestion& q, size_t waiting, Answer answer) override {
    shown.push_back({q, waiting});
    answer_ = std::move(answer);
  }
  void Withdraw(uint32_t id) override { withdrawn.push_back(id); }
  void Update(const ConnectionQuestion& q) override { updated.push_back(q); }
  void Press(const char* verdict, const char* duration) {
    Answer a = std::move(answer_);
    a(verdict, duration);
  }
  std::vector<Shown> shown;
  std::vector<uint32_t> withdrawn;
  std::vector<ConnectionQuestion> updated;

 private:
  Answer answer_;
};

kestrune_info QuestionRecord(uint32_t id, const char* name, int32_t pid,
                             const char* address = "192.0.2.7") {
  QuestionEvent q;
  q.id = id;
  q.conn.pid = pid;
  q.conn.name = name;
  Endpoint::FromText(address, 443, &q.conn.remote);
  q.conn.blocked = true;
  q.seconds = 30;
  q.protocol = 6;
  return EncodeQuestionEvent(q);
}

kestrune_info EndRecord(uint32_t id) {
  QuestionEvent q;
  q.end = true;
  q.id = id;
  return EncodeQuestionEvent(q);
}

// The main loop the lookups' answers are posted to: run when the test says.
class MainLoop {
 public:
  QuestionAsker::Post post() {
    return [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mu_);
      posted_.push_back(std::move(fn));
    };
  }
  // Runs what was posted, once `n` have been (false after 10 s).
  bool RunWhen(size_t n) {
    for (int i = 0; i < 10000; ++i) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (posted_.size() >= n) run.swap(posted_);
      }
      if (!run.empty() || n == 0) {
        for (auto& fn : run) fn();
        return true;
      }
      usleep(1000);
    }
    return false;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

// Keeps the fake resolver's answer for `address` in `pool`'s cache.
void Keep(HostNameLookups* pool, const char* address) {
  Endpoint ep;
  ASSERT_TRUE(Endpoint::FromText(address, 0, &ep));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_addr, ep.addr, 4);
  ASSERT_TRUE(
      pool->Resolve(HostNameKey(ep), reinterpret_cast<const sockaddr*>(&sin), sizeof sin).name);
}

std::string Destination(const char* host_and_address) {
  return std::string(host_and_address) + " port 443, TCP";
}

// A question queue on the in-memory filter and the host-name lookups on the
// fake resolver (its answers set before the first question), its window the
// recording one unless another is given.
struct Asking {
  explicit Asking(HostNameLookups::Limits limits = {})
      : pool(std::make_shared<HostNameLookups>(&resolver, limits)) {}
  QuestionAsker& asker(QuestionWindow* other_window = nullptr) {
    if (asker_ == nullptr) {
      asker_ = std::make_unique<QuestionAsker>(other_window != nullptr ? other_window : &window,
                                               &client, pool, loop.post());
    }
    return *asker_;
  }
  FakeKext kext;
  KestruneClient client{kext.control()};
  RecordingWindow window;
  FakeEventLookups resolver;
  std::shared_ptr<HostNameLookups> pool;
  MainLoop loop;
  std::unique_ptr<QuestionAsker> asker_;
};

TEST(QuestionAskerTest, OneAtATimeOldestFirstWithTheListingsDetails) {
  Asking a;
  a.resolver.names = {{"192.0.2.7", "example.org"}};
  Keep(a.pool.get(), "192.0.2.7");
  QuestionAsker& asker = a.asker();
  FakeKext& kext = a.kext;
  RecordingWindow& window = a.window;
  kext.set_questions(
      "1\t4242\t0\t4200\tcurl\t/usr/bin/curl\tout\ttcp\t192.0.2.7\t443\t30\tdeny\n"
      "2\t77\t0\t1\twget\t/usr/bin/wget\tout\ttcp\t192.0.2.7\t443\t29\tdeny\n");
  asker.OnRecord(QuestionRecord(1, "curl", 4242));
  asker.OnRecord(QuestionRecord(2, "wget", 77));
  ASSERT_EQ(window.shown.size(), 1u);
  EXPECT_EQ(window.shown[0].q.id, 1u);
  EXPECT_EQ(window.shown[0].waiting, 0u);  // the second came after it was shown
  EXPECT_EQ(window.shown[0].q.text,
            "curl (pid 4242, user root, parent 4200) /usr/bin/curl wants to connect to "
            "example.org (192.0.2.7) port 443, TCP. Unanswered in 30 s it is denied.");

  // Answered: the filter gets it, and the next one is shown.
  window.Press("allow", "quit");
  ASSERT_EQ(kext.answers().size(), 1u);
  EXPECT_EQ(kext.answers()[0].question, 1u);
  EXPECT_EQ(kext.answers()[0].verdict, static_cast<uint32_t>(AnswerVerdict::kAllow));
  EXPECT_EQ(kext.answers()[0].duration, static_cast<uint32_t>(AnswerDuration::kUntilQuit));
  ASSERT_EQ(window.shown.size(), 2u);
  EXPECT_EQ(window.shown[1].q.id, 2u);
  EXPECT_EQ(window.shown[1].q.app, "wget");

  // Its end from the filter (answered elsewhere): withdrawn, nothing left.
  asker.OnRecord(EndRecord(2));
  EXPECT_EQ(window.withdrawn, std::vector<uint32_t>{2});
  EXPECT_EQ(asker.waiting(), 0u);

  // A question no longer listed is shown with what its record says.
  kext.set_questions("");
  asker.OnRecord(QuestionRecord(3, "ssh", 9));
  ASSERT_EQ(window.shown.size(), 3u);
  EXPECT_EQ(window.shown[2].q.app, "ssh");
  EXPECT_NE(window.shown[2].q.text.find("(pid 9)"), std::string::npos) << window.shown[2].q.text;
}

TEST(QuestionAskerTest, AnAnswerTheFilterRefusesAsksAgain) {
  FakeKext kext;
  kext.control()->set_set_handler([](int option, const std::string&) {
    return option == KESTRUNER_ANSWER ? EPERM : 0;
  });
  KestruneClient client(kext.control());
  RecordingWindow window;
  QuestionAsker asker(&window, &client);
  asker.OnRecord(QuestionRecord(5, "curl", 1));
  ASSERT_EQ(window.shown.size(), 1u);
  window.Press("allow", "always");
  ASSERT_EQ(window.shown.size(), 2u);
  EXPECT_EQ(window.shown[1].q.id, 5u);
  EXPECT_EQ(asker.waiting(), 1u);
}

TEST(QuestionAskerTest, TheListingsLinesAreParsedAndUnescaped) {
  std::optional<QuestionLine> q = FindQuestionLine(
      "3\t1\t-1\t0\tx\t/a\\tb\\\\c\tin\tudp\t::1\t53\t0\tallow\n", 3);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->uid, -1);
  EXPECT_EQ(q->path, "/a\tb\\c");
  EXPECT_FALSE(q->outgoing);
  EXPECT_EQ(q->protocol, "udp");
  EXPECT_FALSE(q->default_blocked);
  EXPECT_FALSE(FindQuestionLine("3\t1\t-1\n", 3));  // cut short
  EXPECT_FALSE(FindQuestionLine("3\t1\t-1\t0\tx\t/a\tin\tudp\t::1\t53\t0\tallow\n", 4));
  ConnectionQuestion c = QuestionText(*q, "", "");
  EXPECT_EQ(c.text,
            "x (pid 1) /a\tb\\c is being connected to from ::1 port 53, UDP. Unanswered in 0 s it "
            "is allowed.");
}

// The resolver is slow: each question is shown at once with its address,
// and a name that comes later reaches the question still queued, and the
// window while it shows it; never one answered or withdrawn meanwhile. A
// failed lookup leaves the address.
TEST(QuestionAskerTest, ALateNameReachesTheQuestionOnlyWhileItWaits) {
  Asking a;  // no listing: the records say it all
  a.resolver.names = {{"192.0.2.7", "one.example"}, {"198.51.100.2", "two.example"}};
  a.resolver.Hold();
  QuestionAsker& asker = a.asker();
  RecordingWindow& window = a.window;
  asker.OnRecord(QuestionRecord(1, "curl", 10, "192.0.2.7"));
  asker.OnRecord(QuestionRecord(2, "wget", 11, "198.51.100.2"));
  asker.OnRecord(QuestionRecord(3, "ssh", 12, "203.0.113.9"));    // no name
  asker.OnRecord(QuestionRecord(4, "curl", 13, "198.51.100.2"));  // the same lookup as 2
  ASSERT_EQ(window.shown.size(), 1u);
  EXPECT_EQ(window.shown[0].q.destination, Destination("192.0.2.7"));
  asker.OnRecord(EndRecord(1));
  ASSERT_EQ(window.shown.size(), 2u);
  EXPECT_EQ(window.shown[1].q.id, 2u);
  EXPECT_EQ(window.shown[1].q.destination, Destination("198.51.100.2"));

  a.resolver.Release();
  ASSERT_TRUE(a.resolver.WaitForReturns(3, std::chrono::seconds(10)));
  ASSERT_TRUE(a.loop.RunWhen(4));        // one answer for each question asking
  ASSERT_EQ(window.updated.size(), 1u);  // the one shown; not 1, which is gone
  EXPECT_EQ(window.updated[0].id, 2u);
  EXPECT_EQ(window.updated[0].destination, Destination("two.example (198.51.100.2)"));
  EXPECT_EQ(window.updated[0].text,
            "wget (pid 11) wants to connect to two.example (198.51.100.2) port 443, TCP. "
            "Unanswered in 30 s it is denied.");

  window.Press("deny", "once");
  ASSERT_EQ(window.shown.size(), 3u);
  EXPECT_EQ(window.shown[2].q.id, 3u);
  EXPECT_EQ(window.shown[2].q.destination, Destination("203.0.113.9"));
  window.Press("deny", "once");
  ASSERT_EQ(window.shown.size(), 4u);
  EXPECT_EQ(window.shown[3].q.destination, Destination("two.example (198.51.100.2)"));
  EXPECT_EQ(window.updated.size(), 1u);
  EXPECT_EQ(a.resolver.name_lookups, 3);  // one per address
}

// No lookup where there is no name to learn, for the notifier's own
// connections (its lookups' DNS queries, which would ask again without
// end), or with the preference off; nor a name unfit to show.
TEST(QuestionAskerTest, NoLookupForLocalAddressesTheNotifierItselfOrWithThePreferenceOff) {
  struct Case {
    const char* address;
    int32_t pid;
    bool resolving;
    const char* why;
  } cases[] = {
      {"127.0.0.53", 10, true, "loopback"},
      {"ff02::fb", 10, true, "multicast"},
      {"::ffff:169.254.1.2", 10, true, "link-local, IPv4 in IPv6"},
      {"192.0.2.7", getpid(), true, "the notifier's own connection"},
      {"192.0.2.7", 10, false, "preference off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One thread: lookups run in their order, so once a later one has
    // answered, any the question started has been made.
    HostNameLookups::Limits one;
    one.threads = 1;
    Asking a(one);
    a.resolver.numeric_fallback = true;
    KestruneNotifier::resolveHostname(c.resolving);
    a.asker().OnRecord(QuestionRecord(1, "resolver", c.pid, c.address));
    KestruneNotifier::resolveHostname(true);
    ASSERT_EQ(a.window.shown.size(), 1u);
    EXPECT_EQ(a.window.shown[0].q.destination, Destination(c.address));
    Endpoint probe;
    Endpoint::FromText("198.51.100.99", 0, &probe);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, probe.addr, 4);
    std::optional<std::string> name;
    std::atomic<bool> answered{false};
    a.pool->Lookup(HostNameKey(probe), reinterpret_cast<const sockaddr*>(&sin), sizeof sin, &name,
                   [&](const std::optional<std::string>&) { answered = true; });
    for (int i = 0; i < 10000 && !answered; ++i) usleep(1000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(a.resolver.name_lookups, 1);  // the probe's only
    EXPECT_EQ(a.loop.pending(), 0u);
  }

  // A resolver's answer with a terminal's escape in it is not shown.
  Asking a;
  a.resolver.names = {{"192.0.2.7", "ok.example\x1b[2Jbank.example"}};
  Keep(a.pool.get(), "192.0.2.7");
  a.asker().OnRecord(QuestionRecord(1, "curl", 10));
  ASSERT_EQ(a.window.shown.size(), 1u);
  EXPECT_EQ(a.window.shown[0].q.destination, Destination("192.0.2.7"));
}

// The console writes its line at once: with the name when it is kept
// already, with the address otherwise, and nothing more when the name
// comes.
TEST(QuestionAskerTest, TheConsoleLineHasTheNameWhenItIsKept) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  auto line = [&] {
    std::string text;
    char c;
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = read(out[0], &c, 1);
      if (n == 1 && c == '\n') break;
      if (n == 1) {
        text.push_back(c);
      } else {
        pollfd p{out[0], POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    return text;
  };
  {
    ConsoleUserInterface ui(in[0], out[1], std::make_unique<FakeUserDefaults>());
    Asking a;
    a.resolver.names = {{"192.0.2.7", "example.org"}, {"198.51.100.2", "late.example"}};
    Keep(a.pool.get(), "192.0.2.7");
    QuestionAsker& asker = a.asker(ui.questionWindow());
    asker.OnRecord(QuestionRecord(1, "curl", 4242));
    EXPECT_EQ(line(),
              "ask 1: curl (pid 4242) wants to connect to example.org (192.0.2.7) port 443, TCP. "
              "Unanswered in 30 s it is denied.");
    asker.OnRecord(EndRecord(1));
    EXPECT_EQ(line(), "asked 1: withdrawn");
    asker.OnRecord(QuestionRecord(2, "wget", 77, "198.51.100.2"));
    EXPECT_EQ(line(),
              "ask 2: wget (pid 77) wants to connect to 198.51.100.2 port 443, TCP. Unanswered in "
              "30 s it is denied.");
    ASSERT_TRUE(a.loop.RunWhen(1));
    char c;
    EXPECT_EQ(read(out[0], &c, 1), -1);  // nothing more written
  }
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace kestrune
