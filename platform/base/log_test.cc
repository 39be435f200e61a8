/*
 * Checks the logger at three levels: messages caught in memory by CapturingLogSink, the route and
 * record functions called with fixed values, and the bytes a child process really writes to its
 * standard error. The last needs a fork, so that the changed environment and the redirected
 * descriptor end with the child.
 */
#include "platform/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/asl.h"

namespace kestrune {
namespace {

TEST(LogTest, CapturesFormattedLines) {
  CapturingLogSink sink;
  NSLog("setsockopt %s: %s\n", "KESTRUNER_ADDAPP", "No such file or directory");
  // Longer than NSLog's 512-byte stack buffer, so this message takes the second formatting pass.
  std::string big(2000, 'x');
  NSLog("%s", big.c_str());
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "setsockopt KESTRUNER_ADDAPP: No such file or directory\n");
  EXPECT_EQ(m[1], big);
}

TEST(LogTest, SinkRestoredAndThreadSafe) {
  {
    CapturingLogSink outer;
    {
      // Hides outer until the block ends: the 4 x 100 lines must all land here, and "after" must
      // reach outer again.
      CapturingLogSink inner;
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
          for (int i = 0; i < 100; ++i) NSLog("line %d", i);
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(inner.messages().size(), 400u);
    }
    NSLog("after");
    EXPECT_EQ(outer.Count("after"), 1u);
  }
}

TEST(LogTest, TheJournalStreamIsChosenOnlyWhenItIsStandardError) {
  struct Case {
    const char* journal_stream;
    bool have_stderr;
    LogRoute want;
  };
  // Standard error here is device 2049, inode 77.
  const Case cases[] = {
      {nullptr, true, LogRoute::kSyslogAndStderr},
      {"2049:77", true, LogRoute::kJournalStream},
      {"2049:77", false, LogRoute::kSyslogAndStderr},   // stderr closed
      {"2049:78", true, LogRoute::kSyslogAndStderr},    // inherited, stderr elsewhere
      {"2050:77", true, LogRoute::kSyslogAndStderr},
      {"2049:77x", true, LogRoute::kSyslogAndStderr},
      {"2049", true, LogRoute::kSyslogAndStderr},
      {":77", true, LogRoute::kSyslogAndStderr},
      {"", true, LogRoute::kSyslogAndStderr},
      {"99999999999999999999999:77", true, LogRoute::kSyslogAndStderr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLogRoute(c.journal_stream, c.have_stderr, 2049, 77), c.want)
        << (c.journal_stream ? c.journal_stream : "(unset)");
  }
  // Several final line feeds shrink to one, and an empty line still gives a complete record.
  EXPECT_EQ(JournalStreamLine(5, "serving\n\n"), "<5>serving\n");
  EXPECT_EQ(JournalStreamLine(3, ""), "<3>\n");
}

// What a program writes to its standard error when that is the journal's
// stream, and when it is not: each line once, with its priority, there.
TEST(LogTest, UnderTheJournalEachLineIsWrittenOnceWithItsPriority) {
  char path[] = "/tmp/kslogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // The same "<device>:<inode>" form that ChooseLogRoute parses, made from the file that becomes
  // the child's standard error.
  std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Empties the file, runs one child that logs two lines, and waits for it, so the output is
  // complete when written() reads it.
  auto run = [&](const char* journal_stream) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // ftruncate does not move the offset, which the child shares through the inherited descriptor.
    // Without the rewind the second run would start past the end and leave a gap of zero bytes.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(fd, STDERR_FILENO);
      if (journal_stream != nullptr) {
        setenv("JOURNAL_STREAM", journal_stream, 1);
      } else {
        unsetenv("JOURNAL_STREAM");
      }
      NSLog("kestrunenke: serving %s", "/run/kernctl");
      auto client = asl_open(nullptr, "HelperTools", ASL_OPT_STDERR);
      auto msg = asl_new(ASL_TYPE_MSG);
      asl_log(client.get(), msg.get(), ASL_LEVEL_ERR, "Request failed");
      // _exit skips the exit handlers and buffered output inherited from the test program.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  };
  auto written = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  run(stream.c_str());
  EXPECT_EQ(written(), "<5>kestrunenke: serving /run/kernctl\n<3>Request failed\n");
  run(nullptr);
  std::string plain = written();
  // The text between "HelperTools[" and "] <Error>" is not fixed here, so the output is checked in
  // two pieces.
  EXPECT_EQ(plain.rfind("kestrunenke: serving /run/kernctl\nHelperTools[", 0), 0u) << plain;
  EXPECT_NE(plain.find("] <Error>: Request failed\n"), std::string::npos) << plain;
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace kestrune
