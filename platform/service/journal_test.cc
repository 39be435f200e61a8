/*
 * Checks the journal writer from both ends: the bytes EncodeJournalEntry makes are read back with
 * DecodeJournalEntry, and the datagrams of a writer from NewJournalWriter arrive at a socket the
 * test binds itself. ListenDatagram plays journald's side and ReceiveEntry takes one datagram from
 * it. The socket tests set up a ScopedTestRoot first, because JournalSocketPath then leads below
 * that root and not to the machine's journal. The one test without a root works in a forked child
 * with its own mounts.
 */
#include "platform/service/journal.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "platform/service/journal_fake.h"

namespace kestrune {
namespace {

// A datagram socket bound at `path`, as journald's; -1 on failure.
int ListenDatagram(const std::string& path) {
  // bind creates the socket file but not the folders above it, and a fresh test root has none.
  if (!MakeParentDirs(path).ok()) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  // The size check leaves at least one zero byte of the cleared array after the path, which ends
  // it as a string.
  memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One datagram, waiting at most 2 s.
bool ReceiveEntry(int fd, std::vector<JournalField>* fields) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // recv drops the part of a datagram that does not fit the buffer, so the buffer must hold a
  // whole entry.
  std::string buf(kMaxJournalEntryBytes + 1, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  // A timeout gives -1 and an empty datagram 0; neither is an entry.
  if (n <= 0) return false;
  buf.resize(static_cast<size_t>(n));
  return DecodeJournalEntry(buf, fields);
}

TEST(JournalEncoding, TextAndBinaryFormsRoundTrip) {
  // Only a line feed in the value calls for the binary form. A NUL or bytes that are not UTF-8
  // stay in the text form, since there the value ends at the line feed.
  struct Case {
    std::string value;
    bool binary;
  } cases[] = {
      {"plain text", false},
      {"", false},
      {"two\nlines", true},
      {"\n", true},
      {std::string("nul\0inside", 10), false},
      {"\xff\xfe not utf-8", false},
      {"\xc3\n\x28", true},
  };
  for (const Case& c : cases) {
    // The value under test stands between two plain fields, so a wrong length or end would also
    // spoil the field after it.
    std::vector<JournalField> in = {{"MESSAGE", "first"}, {"KESTRUNE_COMM", c.value}, {"Z", "last"}};
    std::string wire = EncodeJournalEntry(in);
    std::string second = wire.substr(std::string("MESSAGE=first\n").size());
    if (c.binary) {
      EXPECT_EQ(second.rfind("KESTRUNE_COMM\n", 0), 0u) << second;
    } else {
      EXPECT_EQ(second.rfind("KESTRUNE_COMM=" + c.value + "\n", 0), 0u) << second;
    }
    std::vector<JournalField> out;
    ASSERT_TRUE(DecodeJournalEntry(wire, &out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].name, "KESTRUNE_COMM");
    EXPECT_EQ(out[1].value, c.value);
    EXPECT_EQ(out[2].value, "last");
  }
}

TEST(JournalEncoding, BinaryFormLengthIsLittleEndian) {
  std::string wire = EncodeJournalEntry({{"A", "x\ny"}});
  // "A\n" is 2 bytes, the length 8, the value "x\ny" 3 and the closing line feed 1: 14 in all.
  ASSERT_EQ(wire.size(), 2u + 8u + 3u + 1u);
  EXPECT_EQ(wire.substr(0, 2), "A\n");
  EXPECT_EQ(wire.substr(2, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(wire.substr(10), "x\ny\n");
}

TEST(JournalEncoding, FieldNames) {
  for (const char* good : {"MESSAGE", "MESSAGE_ID", "KESTRUNE_REMOTE_PORT", "A1"}) {
    EXPECT_TRUE(IsValidJournalFieldName(good)) << good;
  }
  for (const char* bad : {"", "_PID", "1ABC", "lower", "WITH SPACE", "A=B", "A\nB"}) {
    EXPECT_FALSE(IsValidJournalFieldName(bad)) << bad;
  }
  // Every letter is an allowed one, so only the length of 65 can be the reason to refuse.
  EXPECT_FALSE(IsValidJournalFieldName(std::string(65, 'A')));
}

TEST(JournalWriter, SendsOneDatagramToTheSocketUnderTheRoot) {
  ScopedTestRoot root("jrnl");
  EXPECT_EQ(JournalSocketPath(), root.Path("run/systemd/journal/socket"));
  int fd = ListenDatagram(JournalSocketPath());
  ASSERT_GE(fd, 0);
  auto writer = NewJournalWriter();
  // The line feed forces the binary form and \xff is not UTF-8; the name must still arrive byte
  // for byte.
  std::string name = "evil\nname\xff";
  ASSERT_TRUE(writer->sd_journal_sendv({{"MESSAGE", "hello"}, {"KESTRUNE_COMM", name}}).ok());
  std::vector<JournalField> got;
  ASSERT_TRUE(ReceiveEntry(fd, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "hello");
  EXPECT_EQ(got[1].value, name);
  close(fd);
}

TEST(JournalWriter, RefusesWhatTheJournalWouldRefuse) {
  ScopedTestRoot root("jrnl");
  int fd = ListenDatagram(JournalSocketPath());
  ASSERT_GE(fd, 0);
  auto writer = NewJournalWriter();
  // A listener is bound, so EINVAL can only come from the entry itself and not from a socket that
  // is absent.
  EXPECT_EQ(writer->sd_journal_sendv({{"_PID", "1"}}).error, EINVAL);
  // The value alone has kMaxJournalEntryBytes bytes; the field name and separators push the entry
  // over it.
  EXPECT_EQ(writer->sd_journal_sendv({{"MESSAGE", std::string(kMaxJournalEntryBytes, 'x')}}).error,
            EINVAL);
  close(fd);
}

TEST(JournalWriter, FailsAtOnceWithoutAJournalOrWhenItsQueueIsFull) {
  ScopedTestRoot root("jrnl");
  auto writer = NewJournalWriter();
  EXPECT_EQ(writer->sd_journal_sendv({{"MESSAGE", "nobody"}}).error, ENOENT);

  // A journal that reads nothing: once its queue is full every send fails
  // with EAGAIN instead of waiting (a blocking send would hang this test).
  int fd = ListenDatagram(JournalSocketPath());
  ASSERT_GE(fd, 0);
  SysResult r;
  int sent = 0;
  // The bound ends the test even if the queue never fills; r is then still a success and the
  // EAGAIN check fails.
  for (; sent < 100000; ++sent) {
    r = writer->sd_journal_sendv({{"MESSAGE", std::string(1000, 'x')}});
    if (!r.ok()) break;
  }
  EXPECT_EQ(r.error, EAGAIN) << "after " << sent << " entries";
  EXPECT_GT(sent, 0);
  close(fd);
  // The listener gone, its file left behind: refused.
  EXPECT_EQ(writer->sd_journal_sendv({{"MESSAGE", "gone"}}).error, ECONNREFUSED);
}

// Without a root prefix the entry goes to the machine's journal socket
// itself. In a mount namespace of its own, with a fresh tmpfs over
// /run/systemd, a child listens where journald would and sends to itself.
TEST(JournalWriter, UsesTheSystemSocketWithoutAPrefix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct stat st;
  if (stat("/run/systemd", &st) != 0) GTEST_SKIP() << "no /run/systemd to mount over";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 10 to 16 name the step that failed, because a gtest failure recorded in the child
    // would not reach the parent. _exit also keeps the child from running the parent's exit
    // handlers.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // Without private propagation the tmpfs mounted next could spread to the machine's own
    // namespace and hide its /run/systemd.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) _exit(12);
    unsetenv("KESTRUNE_ROOT");
    if (JournalSocketPath() != "/run/systemd/journal/socket") _exit(13);
    int fd = ListenDatagram("/run/systemd/journal/socket");
    if (fd < 0) _exit(14);
    auto writer = NewJournalWriter();
    if (!writer->sd_journal_sendv({{"MESSAGE", "to the system socket"}}).ok()) _exit(15);
    std::vector<JournalField> got;
    if (!ReceiveEntry(fd, &got) || got.size() != 1 || got[0].value != "to the system socket") {
      _exit(16);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FakeJournalWriter, KeepsEntriesAndCountsFailures) {
  FakeJournalWriter fake;
  EXPECT_TRUE(fake.sd_journal_sendv({{"MESSAGE", "a"}}).ok());
  fake.set_failure(EAGAIN);
  EXPECT_EQ(fake.sd_journal_sendv({{"MESSAGE", "b"}}).error, EAGAIN);
  ASSERT_EQ(fake.entries().size(), 1u);
  EXPECT_EQ(*FindJournalField(fake.entries()[0], "MESSAGE"), "a");
  EXPECT_EQ(fake.failed(), 1u);
}

}  // namespace
}  // namespace kestrune
