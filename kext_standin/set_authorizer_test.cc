// The set authorizer on a loop of the test's own with the recording fake
// authority: the access classes, what each answer becomes once the peer's
// process is checked again, the deadline, a withdrawn question, and the
// refusal log's pace.
#include "kext_standin/set_authorizer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>

#include "kext_client/records.h"
#include "platform/auth/rights_authority_fake.h"
#include "platform/base/clock_fake.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

constexpr uid_t kUser = 4321;
const AuthorizationSubject kPeer{777, 123456, kUser};

class SetAuthorizerTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds or five seconds pass; whether it held.
  // Once per loop: a loop that stopped does not run again.
  bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    SysResult timer = loop_->AddTimer(1, 1, [&] {
      if (done() || std::chrono::steady_clock::now() >= deadline) loop_->Stop();
    });
    if (!timer.ok()) return false;
    loop_->Run();
    return done();
  }

  // A new authorizer on a new loop.
  std::unique_ptr<SetAuthorizer> Make(SubjectCheck check, int timeout_ms = 60000,
                                      Clock* clock = nullptr) {
    loop_ = std::make_unique<EventLoop>();
    SetAuthorizer::Options o;
    o.authority = &authority_;
    o.timeout_ms = timeout_ms;
    o.clock = clock;
    o.check_subject = [check](const AuthorizationSubject&) { return check; };
    auto a = std::make_unique<SetAuthorizer>(loop_.get(), o);
    SysResult started = a->Start();
    EXPECT_TRUE(started.ok()) << started.ToString();
    return a;
  }

  FakeRightsAuthority authority_;
  std::unique_ptr<EventLoop> loop_;
};

TEST_F(SetAuthorizerTest, AccessClasses) {
  using A = SetAuthorizer::Access;
  struct Case {
    const char* what;
    AuthorizationSubject peer;
    uint32_t option;
    A want;
  } cases[] = {
      {"root, a switch", {1, 0, 0}, KESTRUNER_ENABLED, A::kAllowed},
      {"root without a start time, the process list", {0, 0, 0}, KESTRUNER_ADDPROC, A::kAllowed},
      {"user, process list clear", kPeer, KESTRUNER_DELALLPROC, A::kRefused},
      {"user, process add", kPeer, KESTRUNER_ADDPROC, A::kRefused},
      {"user, process delete", kPeer, KESTRUNER_DELPROC, A::kRefused},
      {"user without a start time", {777, 0, kUser}, KESTRUNER_ENABLED, A::kRefused},
      {"user outside our pid namespace", {0, 0, kUser}, KESTRUNER_ADDAPP, A::kRefused},
      {"user, a rule", kPeer, KESTRUNER_ADDAPP, A::kAsk},
      {"user, a switch", kPeer, KESTRUNER_CHECKHASH, A::kAsk},
  };
  for (const Case& c : cases) {
    SetAuthorizer::Decision d = SetAuthorizer::Classify(c.peer, c.option);
    EXPECT_EQ(d.access, c.want) << c.what;
    EXPECT_EQ(d.why != nullptr, c.want == A::kRefused) << c.what;
  }
}

TEST_F(SetAuthorizerTest, AnAnswerIsTheProcesssUsersForTheShortDurationsOnly) {
  using A = SetAuthorizer::Access;
  using D = AnswerDuration;
  const AuthorizationSubject root{1, 1, 0};
  const AuthorizationSubject no_start{777, 0, kUser};
  struct Case {
    AuthorizationSubject peer;
    int64_t process_uid;
    D duration;
    A want;
  } cases[] = {
      {kPeer, kUser, D::kOnce, A::kAllowed},
      {kPeer, kUser, D::kUntilQuit, A::kAllowed},
      {kPeer, kUser, D::kUntilRestart, A::kAsk},
      {kPeer, kUser, D::kAlways, A::kAsk},
      {kPeer, kUser + 1, D::kOnce, A::kAsk},  // another user's process
      {kPeer, -1, D::kOnce, A::kAsk},         // a process whose user is not known
      {no_start, kUser, D::kOnce, A::kAllowed},
      {no_start, kUser + 1, D::kOnce, A::kRefused},
      {root, kUser, D::kAlways, A::kAllowed},
      {root, -1, D::kOnce, A::kAllowed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetAuthorizer::ClassifyAnswer(c.peer, c.process_uid, c.duration).access, c.want)
        << c.peer.uid << " " << c.process_uid << " " << static_cast<int>(c.duration);
  }
}

TEST_F(SetAuthorizerTest, AGrantHoldsOnlyForTheProcessThatAsked) {
  struct Case {
    OSStatus status;
    SubjectCheck check;
    int want;
    const char* why;
  } cases[] = {
      {errAuthorizationSuccess, SubjectCheck::kSame, 0, nullptr},
      {errAuthorizationDenied, SubjectCheck::kSame, EPERM, "not authorized"},
      {errAuthorizationCanceled, SubjectCheck::kSame, EPERM, "not authorized"},
      {errAuthorizationSuccess, SubjectCheck::kGone, EPERM, "the process that asked has gone"},
      {errAuthorizationSuccess, SubjectCheck::kOtherUser, EPERM,
       "the process that asked no longer runs as its user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why ? c.why : "granted");
    authority_.AnswerAtOnce(kUser, c.status);
    auto a = Make(c.check);
    int error = -1;
    std::string why;
    a->Ask(kPeer, [&](int e, const char* w) {
      error = e;
      why = w != nullptr ? w : "";
    });
    ASSERT_TRUE(RunUntil([&] { return error != -1; }));
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(why, c.why ? c.why : "");
    EXPECT_EQ(a->waiting_count(), 0u);
  }
  // Every question named the peer, the right and interaction allowed.
  for (const auto& q : authority_.questions()) {
    EXPECT_EQ(q.subject.pid, kPeer.pid);
    EXPECT_EQ(q.subject.start_time, kPeer.start_time);
    EXPECT_EQ(q.right, kKestruneRight);
    EXPECT_NE(q.flags & kAuthorizationFlagInteractionAllowed, 0u);
  }
}

TEST_F(SetAuthorizerTest, NoAnswerInTimeIsARefusalAndAWithdrawnQuestionIsNeverAnswered) {
  auto a = Make(SubjectCheck::kSame, /*timeout_ms=*/30);
  // Withdrawn questions stay with the fake, so that an answer can still
  // come for them, as one on its way would.
  authority_.set_ignore_cancel(true);
  int late = -1;
  std::string why;
  a->Ask(kPeer, [&](int e, const char* w) {
    late = e;
    why = w;
  });
  bool called = false;
  uint64_t withdrawn = a->Ask(kPeer, [&](int, const char*) { called = true; });
  RightsAuthority::Ticket withdrawn_ticket = authority_.questions().back().ticket;
  a->Cancel(withdrawn);
  EXPECT_EQ(a->waiting_count(), 1u);
  ASSERT_TRUE(authority_.Answer(withdrawn_ticket, errAuthorizationSuccess));
  ASSERT_TRUE(RunUntil([&] { return late != -1; }));
  EXPECT_EQ(late, EPERM);
  EXPECT_EQ(why, "no answer from the authority in time");
  EXPECT_FALSE(called);
  // Both questions were withdrawn at the authority.
  EXPECT_EQ(authority_.cancelled().size(), 2u);
  EXPECT_EQ(a->waiting_count(), 0u);
}

TEST_F(SetAuthorizerTest, RefusalsAreLoggedOnceASecondPerProcess) {
  FakeClock clock;
  auto a = Make(SubjectCheck::kSame, 60000, &clock);
  CapturingLogSink log;
  for (int i = 0; i < 20; ++i) a->LogRefusal(kPeer, KESTRUNER_ENABLED, "not authorized");
  AuthorizationSubject other = kPeer;
  other.pid += 1;
  a->LogRefusal(other, KESTRUNER_ADDAPP, "not authorized");
  EXPECT_EQ(log.Count("refused set option"), 2u);
  EXPECT_EQ(log.Count("refused set option 3 from uid 4321 pid 777: not authorized"), 1u);
  // Within the second, still quiet; once it has passed, one line more.
  clock.Advance(std::chrono::milliseconds(999));
  a->LogRefusal(kPeer, KESTRUNER_ENABLED, "not authorized");
  EXPECT_EQ(log.Count("pid 777:"), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) a->LogRefusal(kPeer, KESTRUNER_ENABLED, "not authorized");
  EXPECT_EQ(log.Count("pid 777:"), 2u);
}

}  // namespace
}  // namespace kestrune
