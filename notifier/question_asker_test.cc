// The notifier's question queue with a recording window and the in-memory
// filter: one question shown at a time, oldest first, with the number
// waiting; the listing's details in the text; a question ended elsewhere
// leaves the window; an answer the filter refuses asks again.
#include "notifier/question_asker.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kext_client/fake_kext.h"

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
  void Press(const char* verdict, const char* duration) {
    Answer a = std::move(answer_);
    a(verdict, duration);
  }
  std::vector<Shown> shown;
  std::vector<uint32_t> withdrawn;

 private:
  Answer answer_;
};

kestrune_info QuestionRecord(uint32_t id, const char* name, int32_t pid) {
  QuestionEvent q;
  q.id = id;
  q.conn.pid = pid;
  q.conn.name = name;
  Endpoint::FromText("192.0.2.7", 443, &q.conn.remote);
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

TEST(QuestionAskerTest, OneAtATimeOldestFirstWithTheListingsDetails) {
  FakeKext kext;
  KestruneClient client(kext.control());
  RecordingWindow window;
  QuestionAsker asker(&window, &client, [](const std::string& a) {
    return a == "192.0.2.7" ? std::string("example.org") : std::string();
  });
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

}  // namespace
}  // namespace kestrune
