// The question book on a loop of the test's own: the bounds, what each
// answer decides and keeps, the listing, the answers file, the withdrawal
// at a stop. Its time-outs are tried end to end (live/ask_e2e_test.cc).
#include "kext_standin/question_book.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/test_root.h"

namespace kestrune {
namespace {

// Builds a connection as an engine would hand it over. The path is made from the name, so a test
// can predict the rule text, and the direction is left at its default, which the listing shows as
// "out".
HeldConnection Held(const char* name, int32_t pid, int64_t uid = 1000) {
  ConnectionInfo info;
  info.pid = pid;
  info.name = name;
  Endpoint::FromText("192.0.2.7", 443, &info.remote);
  Endpoint::FromText("10.0.0.1", 50000, &info.local);
  HeldConnection c;
  c.event.record = EncodeConnectionInfo(info);
  c.event.protocol = IPPROTO_TCP;
  c.uid = uid;
  c.ppid = 1;
  c.path = std::string("/usr/bin/") + name;
  return c;
}

// The braces zero whatever fields are not set here. The fixture has no member of this name, so the
// tests reach this helper with a plain Answer(...) and the book's method through book_.
kestrune_answer Answer(uint32_t id, AnswerVerdict v, AnswerDuration d) {
  kestrune_answer a{};
  a.question = id;
  a.verdict = static_cast<uint32_t>(v);
  a.duration = static_cast<uint32_t>(d);
  return a;
}

class QuestionBookTest : public ::testing::Test {
 protected:
  // The bounds are set low so that a handful of questions reaches them. A second call replaces the
  // book but leaves the recorded results as they were, so a test that calls it repeatedly has to
  // clear them itself.
  void Make(bool with_file = false) {
    QuestionBook::Options o;
    o.max_pending = 5;
    o.max_per_app = 3;
    if (with_file) o.answers_path = root_.path() + "/var/lib/kestrune/answers";
    book_ = std::make_unique<QuestionBook>(&loop_, o);
    QuestionBook::Hooks h;
    h.broadcast = [this](const kestrune_info& r) { records_.push_back(r); };
    // Reads the member at each call, so a test can switch the mode while questions wait.
    h.whitelist = [this] { return whitelist_; };
    h.add_rule = [this](const std::string& name, const std::string&, const std::string& path) {
      rules_.push_back(name + " " + path);
      return 0;
    };
    book_->set_hooks(h);
    book_->set_keepers([this](const std::string& name, bool b) { kept_names_[name] = b; },
                       [this](int32_t pid, bool b) { kept_procs_[pid] = b; });
    ASSERT_TRUE(book_->Start().ok());
  }
  // Asks; the verdict lands in decided_[the returned id].
  uint32_t Ask(const char* name, int32_t pid) {
    uint32_t id = 0;
    // The callback keeps the bare pointer `name` until the question is decided, so callers must
    // pass text that lives that long; the tests pass string literals.
    id = book_->Ask(Held(name, pid), [this, name, pid](bool blocked, VerdictReason r) {
      decided_.push_back({std::string(name) + "/" + std::to_string(pid), blocked, r});
    });
    return id;
  }
  struct Decided {
    std::string who;
    bool blocked;
    VerdictReason reason;
  };

  ScopedTestRoot root_{"qbook"};
  // The tests don't run this loop, so no deadline timer fires and questions wait until they are
  // answered or withdrawn.
  EventLoop loop_;
  // Declared after loop_ and so destroyed before it, as the book needs its loop to outlive it.
  std::unique_ptr<QuestionBook> book_;
  bool whitelist_ = true;
  std::vector<kestrune_info> records_;
  std::vector<std::string> rules_;
  std::map<std::string, bool> kept_names_;
  std::map<int32_t, bool> kept_procs_;
  std::vector<Decided> decided_;
};

TEST_F(QuestionBookTest, BoundedInAllAndPerApplication) {
  Make();
  // The fourth question of "a" is refused with only three waiting in all, so it is the
  // application's bound that stops it. "d" has none waiting and is refused by the total of five.
  EXPECT_NE(Ask("a", 1), 0u);
  EXPECT_NE(Ask("a", 2), 0u);
  EXPECT_NE(Ask("a", 3), 0u);
  EXPECT_EQ(Ask("a", 4), 0u);  // three per application
  EXPECT_NE(Ask("b", 5), 0u);
  EXPECT_NE(Ask("c", 6), 0u);
  EXPECT_EQ(Ask("d", 7), 0u);  // five in all
  EXPECT_EQ(book_->pending_count(), 5u);
  EXPECT_TRUE(decided_.empty());
  // A refused Ask sent nothing: five questions went out.
  EXPECT_EQ(records_.size(), 5u);
  // An answered question makes room for its application again.
  EXPECT_EQ(book_->Answer(Answer(1, AnswerVerdict::kDeny, AnswerDuration::kOnce)), 0);
  // The answer leaves two questions for "a" and four in all, so both bounds have room for one
  // more.
  EXPECT_NE(Ask("a", 8), 0u);
}

TEST_F(QuestionBookTest, TheQuestionsRecordAndItsEnd) {
  Make();
  uint32_t id = Ask("curl", 42);
  ASSERT_EQ(records_.size(), 1u);
  QuestionEvent q;
  ASSERT_TRUE(DecodeQuestionEvent(records_[0], &q));
  EXPECT_FALSE(q.end);
  EXPECT_EQ(q.id, id);
  EXPECT_EQ(q.conn.name, "curl");
  EXPECT_EQ(q.conn.pid, 42);
  EXPECT_EQ(q.conn.remote.port, 443);
  EXPECT_TRUE(q.conn.blocked);  // whitelist: refused unanswered
  // The default timeout of 30000 ms, which Make leaves alone, sent as whole seconds.
  EXPECT_EQ(q.seconds, 30);
  EXPECT_EQ(q.protocol, IPPROTO_TCP);
  // Connection readers skip it.
  ConnectionInfo info;
  EXPECT_FALSE(DecodeConnectionInfo(records_[0], &info));

  // Allow is the opposite of what the mode would give, so the checks below can tell the answer's
  // verdict from the unanswered one.
  EXPECT_EQ(book_->Answer(Answer(id, AnswerVerdict::kAllow, AnswerDuration::kOnce)), 0);
  ASSERT_EQ(records_.size(), 2u);
  ASSERT_TRUE(DecodeQuestionEvent(records_[1], &q));
  EXPECT_TRUE(q.end);
  EXPECT_EQ(q.id, id);
  EXPECT_FALSE(q.conn.blocked);
  ASSERT_EQ(decided_.size(), 1u);
  EXPECT_FALSE(decided_[0].blocked);
  EXPECT_EQ(decided_[0].reason, VerdictReason::kAnswered);
  // Once: nothing kept, and the question is gone.
  EXPECT_TRUE(kept_names_.empty());
  EXPECT_TRUE(kept_procs_.empty());
  EXPECT_EQ(book_->Answer(Answer(id, AnswerVerdict::kAllow, AnswerDuration::kOnce)), ENOENT);
}

TEST_F(QuestionBookTest, EachDurationKeepsWhatItShouldAndDecidesItsOthers) {
  struct Case {
    const char* name;
    bool whitelist;
    AnswerVerdict verdict;
    AnswerDuration duration;
    // What the answer decides besides its own: the other question of the
    // same process (pid 1), and the one of another process of the name.
    bool same_process, same_name;
    bool kept_proc, kept_name, rule, file;
  } cases[] = {
      {"once", true, AnswerVerdict::kAllow, AnswerDuration::kOnce, false, false, false, false,
       false, false},
      {"until quit", true, AnswerVerdict::kDeny, AnswerDuration::kUntilQuit, true, false, true,
       false, false, false},
      {"until restart", true, AnswerVerdict::kAllow, AnswerDuration::kUntilRestart, true, true,
       false, true, false, false},
      {"always, whitelist allow: a rule", true, AnswerVerdict::kAllow, AnswerDuration::kAlways,
       true, true, false, false, true, false},
      {"always, list deny: a rule", false, AnswerVerdict::kDeny, AnswerDuration::kAlways, true,
       true, false, false, true, false},
      {"always, whitelist deny: the file", true, AnswerVerdict::kDeny, AnswerDuration::kAlways,
       true, true, false, true, false, true},
      {"always, list allow: the file", false, AnswerVerdict::kAllow, AnswerDuration::kAlways,
       true, true, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh book for each case: questions left waiting by the case before, such as the one of
    // "other", go with the old book without their callbacks running.
    Make(/*with_file=*/true);
    whitelist_ = c.whitelist;
    records_.clear();
    rules_.clear();
    kept_names_.clear();
    kept_procs_.clear();
    decided_.clear();
    // Two questions of one process, one of another process with the same name, and one of an
    // unrelated application. Three for "app" and four in all just fit the bounds.
    uint32_t id = Ask("app", 1);
    Ask("app", 1);
    Ask("app", 2);
    Ask("other", 3);
    EXPECT_EQ(book_->Answer(Answer(id, c.verdict, c.duration)), 0);
    // One for the answered question plus the others it carries along: 1 for once, 1 + 1 = 2 until
    // quit, 1 + 1 + 1 = 3 for the durations that go by name.
    size_t want = 1 + (c.same_process ? 1 : 0) + (c.same_name ? 1 : 0);
    ASSERT_EQ(decided_.size(), want);
    for (const Decided& d : decided_) {
      EXPECT_EQ(d.blocked, c.verdict == AnswerVerdict::kDeny) << d.who;
      EXPECT_NE(d.who, "other/3");
    }
    EXPECT_EQ(kept_procs_.count(1), c.kept_proc ? 1u : 0u);
    // An answer that became a rule must not be kept by name as well, so the rule cases expect
    // nothing here.
    EXPECT_EQ(kept_names_.count("app"), c.kept_name ? 1u : 0u);
    EXPECT_EQ(rules_.size(), c.rule ? 1u : 0u);
    if (c.rule) {
      EXPECT_EQ(rules_[0], "app /usr/bin/app");
    }
    // A file that was not written reads as empty text, so the search below fails as those cases
    // expect.
    std::string file = root_.Read("/var/lib/kestrune/answers").value_or("");
    EXPECT_EQ(file.find(std::string(c.verdict == AnswerVerdict::kDeny ? "deny" : "allow") +
                        "\tapp\n") != std::string::npos,
              c.file)
        << file;
    // Without this the next case's Start would load the answer kept here. Where no file was
    // written the call fails, which does no harm.
    unlink((root_.path() + "/var/lib/kestrune/answers").c_str());
  }
}

TEST_F(QuestionBookTest, TheAnswersFileLastsAndBadLinesAreSkipped) {
  // Only the second and third lines count. The others have no tab, an unknown verdict, an empty
  // name, or a name of 17 bytes where 15 is the most. The file has to exist before Make, because
  // Start reads it.
  root_.Write("/var/lib/kestrune/answers",
              "# a comment\nallow\tkept\ndeny\tblocked\nmaybe\tx\nallow\t\nnotab\n"
              "deny\tseventeen-bytes!!\n");
  Make(/*with_file=*/true);
  const std::map<std::string, KeptAnswer>& kept = book_->name_answers();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept.at("kept").blocked);
  EXPECT_TRUE(kept.at("kept").for_good);
  EXPECT_TRUE(kept.at("blocked").blocked);
  // A restart-long answer of the same name replaces the one for good and
  // leaves the file.
  uint32_t id = Ask("kept", 9);
  // The answer held for good is overwritten in memory with one until restart, which forces a
  // rewrite that leaves its line out.
  EXPECT_EQ(book_->Answer(Answer(id, AnswerVerdict::kDeny, AnswerDuration::kUntilRestart)), 0);
  std::string file = root_.Read("/var/lib/kestrune/answers").value_or("");
  EXPECT_EQ(file.find("\tkept"), std::string::npos) << file;
  EXPECT_NE(file.find("deny\tblocked\n"), std::string::npos) << file;

  // Listed and forgotten: gone from the engine and from the file.
  EXPECT_EQ(book_->AnswersListing(), "deny\talways\tblocked\ndeny\trestart\tkept\n");
  std::vector<std::string> forgotten;
  // The first two keepers are emptied, which the book accepts; Forget uses only the third.
  book_->set_keepers(nullptr, nullptr,
                     [&](const std::string& name) { forgotten.push_back(name); });
  EXPECT_EQ(book_->Forget("blocked"), 0);
  // The second try finds no answer and returns before the hook, which is why `forgotten` holds the
  // name once.
  EXPECT_EQ(book_->Forget("blocked"), ENOENT);
  EXPECT_EQ(forgotten, std::vector<std::string>{"blocked"});
  file = root_.Read("/var/lib/kestrune/answers").value_or("");
  EXPECT_EQ(file.find("blocked"), std::string::npos) << file;
  // The answer until restart is still in memory although the file has no line for it.
  EXPECT_EQ(book_->AnswersListing(), "deny\trestart\tkept\n");
}

TEST_F(QuestionBookTest, TheListingGivesEveryFieldEscaped) {
  Make();
  HeldConnection c = Held("tab\tname", 7, -1);
  c.path = "/opt/a\\b\nc";
  // Asked directly rather than through the fixture's Ask, which could not set the unknown uid or
  // the odd path.
  uint32_t id = book_->Ask(c, [](bool, VerdictReason) {});
  // The 30 seconds hold although the real clock has moved on a little, because the listing rounds
  // the time left up.
  EXPECT_EQ(book_->Listing(), std::to_string(id) +
                                  "\t7\t-1\t1\ttab\\tname\t/opt/a\\\\b\\nc\tout\ttcp\t192.0.2.7\t443"
                                  "\t30\tdeny\n");
  // The last column follows the mode at the time of listing, not the mode when the question was
  // asked.
  whitelist_ = false;
  EXPECT_NE(book_->Listing().find("\tallow\n"), std::string::npos);
}

TEST_F(QuestionBookTest, AStopGivesEveryQuestionTheModesVerdict) {
  Make();
  Ask("a", 1);
  Ask("b", 2);
  // Switched after asking: the verdict must come from the mode at the stop. Under the earlier
  // whitelist mode both would have been blocked.
  whitelist_ = false;
  book_->WithdrawAll(VerdictReason::kAskStopped);
  ASSERT_EQ(decided_.size(), 2u);
  for (const Decided& d : decided_) {
    EXPECT_FALSE(d.blocked);
    EXPECT_EQ(d.reason, VerdictReason::kAskStopped);
  }
  EXPECT_EQ(book_->pending_count(), 0u);
}

}  // namespace
}  // namespace kestrune
