#include "helper_channel/ph_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/darwin_errno.h"
#include "platform/plist/property_list_fake.h"

namespace kestrune {
namespace {

class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // A fault must fail a test, not hang it.
    timeval tv{5, 0};
    for (int fd : fds_) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~SocketPair() {
    CloseA();
    CloseB();
  }
  int a() const { return fds_[0]; }
  int b() const { return fds_[1]; }
  void CloseA() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseB() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return f + body;
}

// A memfd holding `bytes`, positioned at the start: a stream of any length
// that a single thread can read.
int MemStream(const std::string& bytes) {
  int fd = memfd_create("ph-test", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

int ReadFrom(const std::string& bytes, PlistRef* dict) {
  int fd = MemStream(bytes);
  int err = PHReadDictionary(fd, dict);
  close(fd);
  return err;
}

const char kXmlHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string XmlDoc(const std::string& inner) { return std::string(kXmlHeader) + "<plist version=\"1.0\">" + inner + "</plist>\n"; }

TEST(PHReadWriteTest, ExactLengthsAcrossShortTransfers) {
  SocketPair sp;
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The reader gets the bytes in pieces of whatever size the kernel hands
  // over; PHRead must still return exactly the whole buffer.
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 777) {
      size_t n = std::min<size_t>(777, data.size() - off);
      ASSERT_EQ(PHWrite(sp.b(), data.data() + off, n), 0);
    }
  });
  std::string got(data.size(), '\0');
  EXPECT_EQ(PHRead(sp.a(), got.data(), got.size()), 0);
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(PHReadWriteTest, EndOfStreamIsEpipeAndSizeZeroTouchesNothing) {
  SocketPair sp;
  ASSERT_EQ(PHWrite(sp.b(), "abc", 3), 0);
  sp.CloseB();
  char buf[8];
  EXPECT_EQ(PHRead(sp.a(), buf, 0), 0);
  EXPECT_EQ(PHRead(sp.a(), buf, 8), darwin::kEPIPE);
  // Size 0 does not look at the descriptor at all: even a closed one is fine.
  EXPECT_EQ(PHRead(1000, buf, 0), 0);
  EXPECT_EQ(PHWrite(1000, buf, 0), 0);
}

TEST(PHReadWriteTest, WriteToClosedPeerIsEpipeWithoutSignal) {
  SocketPair sp;
  sp.CloseA();
  // With SIGPIPE at its default, a signal would end the test program.
  void (*old)(int) = signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(PHWrite(sp.b(), "abc", 3), darwin::kEPIPE);
  signal(SIGPIPE, old);
}

TEST(PHReadWriteTest, HostErrorsArriveInDarwinNumbers) {
  char buf[4];
  int fd = open("/dev/null", O_WRONLY);
  // Reading a write-only descriptor: Linux EBADF 9 is Darwin 9 too; a
  // socket that is not connected gives ENOTCONN, 107 here and 57 there.
  EXPECT_EQ(PHRead(fd, buf, 4), darwin::kEBADF);
  close(fd);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(PHWrite(s, buf, 4), 57);
  close(s);
}

void NoOpHandler(int) {}

TEST(PHReadWriteTest, InterruptedCallsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = NoOpHandler;  // no SA_RESTART: the read fails with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  SocketPair sp;
  pthread_t reader_thread = pthread_self();
  std::thread poker([&] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(reader_thread, SIGUSR1);
    }
    usleep(20000);
    PHWrite(sp.b(), "hello", 5);
  });
  char buf[5];
  EXPECT_EQ(PHRead(sp.a(), buf, 5), 0);
  poker.join();
  EXPECT_EQ(std::string(buf, 5), "hello");
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(PHDictionaryTest, RoundTripKeepsTypesAndMarkup) {
  SocketPair sp;
  PlistRef d = Plist::NewDictionary();
  d->Set(kPHCommandKey, Plist::NewString("WriteConfigFile"));
  d->Set("ConfigFileContents", Plist::NewString("ksAddApp:a/<b>&\"c\"/é\n"));
  d->Set("n", Plist::NewInteger(-100089));
  PlistRef arr = Plist::NewArray();
  arr->Append(Plist::NewInteger(3));
  d->Set("list", arr);
  ASSERT_EQ(PHWriteDictionary(d, sp.b()), 0);
  PlistRef got;
  ASSERT_EQ(PHReadDictionary(sp.a(), &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equals(*d));
}

TEST(PHDictionaryTest, FrameLimits) {
  // A body of exactly 1048576 bytes is read; one more byte is refused before
  // the body is read (the stream is left right after the length).
  std::string pad(kPHMaxNumberOfKBytes, ' ');
  std::string doc = XmlDoc("<dict><key>k</key><string>v</string></dict>");
  pad.replace(0, doc.size(), doc);
  PlistRef got;
  EXPECT_EQ(ReadFrom(Frame(pad), &got), 0);
  EXPECT_NE(got, nullptr);

  got.reset();
  int fd = MemStream(Frame(pad + " "));
  EXPECT_EQ(PHReadDictionary(fd, &got), darwin::kEINVAL);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
  close(fd);
  EXPECT_EQ(got, nullptr);
}

TEST(PHDictionaryTest, BadFramesTable) {
  // A well-formed binary list, made by libplist itself.
  std::string valid_binary;
  {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "a", plist_new_string("b"));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(d, &bin, &len);
    valid_binary.assign(bin, len);
    free(bin);
    plist_free(d);
  }
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<array>";
  for (int i = 0; i < 65; ++i) deep += "</array>";
  std::string deep_dict = "<dict>";
  for (int i = 0; i < 64; ++i) deep_dict += "<key>k</key><dict>";
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"zero length", Frame(""), darwin::kEINVAL},
      {"length over the bound", std::string("\x00\x10\x00\x01", 4), darwin::kEINVAL},
      {"huge length", std::string("\xff\xff\xff\xff", 4), darwin::kEINVAL},
      {"short header", std::string("\x00\x00", 2), darwin::kEPIPE},
      {"frame ends early", Frame(XmlDoc("<dict/>")).substr(0, 20), darwin::kEPIPE},
      {"binary list", Frame(valid_binary), coreFoundationUnknownErr},
      {"five bytes of the magic", Frame("bplis"), coreFoundationUnknownErr},
      {"malformed XML", Frame(XmlDoc("<dict><key>a</key>")), coreFoundationUnknownErr},
      {"not a property list", Frame("hello world"), coreFoundationUnknownErr},
      {"root is an array", Frame(XmlDoc("<array><string>a</string></array>")), darwin::kEINVAL},
      {"root is a string", Frame(XmlDoc("<string>a</string>")), darwin::kEINVAL},
      {"NUL byte", Frame(XmlDoc(std::string("<dict><key>a</key><string>x\0y</string></dict>", 46))),
       coreFoundationUnknownErr},
      {"NUL as a reference", Frame(XmlDoc("<dict><key>a</key><string>x&#0;y</string></dict>")),
       coreFoundationUnknownErr},
      {"65 levels", Frame(XmlDoc(deep)), coreFoundationUnknownErr},
      {"65 levels of dictionaries, unclosed", Frame(XmlDoc(deep_dict)), coreFoundationUnknownErr},
      {"not UTF-8", Frame(XmlDoc("<dict><key>a</key><string>\xff\xfe</string></dict>")), coreFoundationUnknownErr},
  };
  for (const Case& c : cases) {
    PlistRef got;
    EXPECT_EQ(ReadFrom(c.bytes, &got), c.want) << c.name;
    EXPECT_EQ(got, nullptr) << c.name;
  }
}

TEST(PHDictionaryTest, SixtyFourLevelsAreRead) {
  std::string inner = "<string>x</string>";
  for (int i = 0; i < 63; ++i) inner = "<array>" + inner + "</array>";
  std::string doc = XmlDoc("<dict><key>k</key>" + inner + "</dict>");
  PlistRef got;
  EXPECT_EQ(ReadFrom(Frame(doc), &got), 0);
}

TEST(PHDictionaryTest, HundredThousandLevelsDoNotCrash) {
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += "<array>";
  PlistRef got;
  EXPECT_EQ(ReadFrom(Frame(XmlDoc("<dict><key>k</key>" + doc)), &got), coreFoundationUnknownErr);
}

TEST(PHDictionaryTest, WriterRefusesOversizedBody) {
  SocketPair sp;
  PlistRef d = Plist::NewDictionary();
  d->Set("big", Plist::NewString(std::string(kPHMaxNumberOfKBytes, 'a')));
  EXPECT_EQ(PHWriteDictionary(d, sp.b()), darwin::kEINVAL);
  // Nothing was written.
  char c;
  EXPECT_EQ(recv(sp.a(), &c, 1, MSG_DONTWAIT), -1);
}

TEST(PHDictionaryTest, WriterFailureIsMinus4960) {
  SocketPair sp;
  FakePropertyListService fake;
  fake.set_fail_create_data(true);
  EXPECT_EQ(PHWriteDictionary(Plist::NewDictionary(), sp.b(), &fake), coreFoundationUnknownErr);
}

// Descriptor passing.

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

TEST(PHDescriptorTest, PassedWithAcknowledgement) {
  SocketPair sp;
  int fd = open("/dev/null", O_RDONLY);
  int got = -1;
  int read_err = -1;
  std::thread reader([&] { read_err = PHReadDescriptor(sp.a(), &got); });
  EXPECT_EQ(PHWriteDescriptor(sp.b(), fd), 0);
  reader.join();
  ASSERT_EQ(read_err, 0);
  EXPECT_NE(got, fd);
  EXPECT_TRUE(SameFile(got, fd));
  EXPECT_EQ(fcntl(got, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(got);
  // The sender's own descriptor stays open.
  EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
  close(fd);
}

TEST(PHDescriptorTest, WrongAcknowledgement) {
  SocketPair sp;
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_EQ(write(sp.a(), "N", 1), 1);
  EXPECT_EQ(PHWriteDescriptor(sp.b(), fd), darwin::kEINVAL);
  SocketPair sp2;
  sp2.CloseA();
  EXPECT_EQ(PHWriteDescriptor(sp2.b(), fd), darwin::kEPIPE);
  close(fd);
}

void SendMessage(int s, char byte, const std::vector<int>& fds) {
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(sendmsg(s, &msg, 0), 1);
}

int LowestFree() {
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(PHDescriptorTest, MalformedMessagesAreRefusedAndLeakNothing) {
  int a = open("/dev/null", O_RDONLY);
  int b = open("/dev/null", O_RDONLY);
  struct Case {
    const char* name;
    char byte;
    std::vector<int> fds;
  } cases[] = {
      {"no descriptor", 'D', {}},
      {"wrong byte", 'X', {a}},
      {"two descriptors", 'D', {a, b}},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    SendMessage(sp.b(), c.byte, c.fds);
    int free_before = LowestFree();
    int got = 5;
    EXPECT_EQ(PHReadDescriptor(sp.a(), &got), darwin::kEINVAL) << c.name;
    EXPECT_EQ(got, -1) << c.name;
    EXPECT_EQ(LowestFree(), free_before) << c.name;
    // No acknowledgement was sent.
    char ack;
    EXPECT_EQ(recv(sp.b(), &ack, 1, MSG_DONTWAIT), -1) << c.name;
  }
  SocketPair closed;
  closed.CloseB();
  int got = 5;
  EXPECT_EQ(PHReadDescriptor(closed.a(), &got), darwin::kEPIPE);
  EXPECT_EQ(got, -1);
  close(a);
  close(b);
}

TEST(PHDescriptorTest, AcknowledgementThatCannotBeSentClosesTheDescriptor) {
  SocketPair sp;
  int fd = open("/dev/null", O_RDONLY);
  SendMessage(sp.b(), 'D', {fd});
  shutdown(sp.a(), SHUT_WR);
  int free_before = LowestFree();
  int got = 5;
  EXPECT_EQ(PHReadDescriptor(sp.a(), &got), darwin::kEPIPE);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(LowestFree(), free_before);
  close(fd);
}

// The translation of a response's descriptor list.

TEST(PHTranslateTest, ListIsReplacedByReceiverNumbersInOrder) {
  SocketPair sp;
  int f1 = open("/dev/null", O_RDONLY);
  int f2 = memfd_create("second", 0);
  int f3 = open("/", O_RDONLY | O_DIRECTORY);
  PlistRef resp = Plist::NewDictionary();
  resp->Set(kPHResponseErrorKey, Plist::NewInteger(0));
  PlistRef list = Plist::NewArray();
  for (int f : {f1, f2, f3}) list->Append(Plist::NewInteger(f));
  resp->Set(kPHResponseDescriptorsKey, list);
  int write_err = -1;
  std::thread server([&] {
    write_err = PHWriteDictionary(resp, sp.b());
    for (int f : {f1, f2, f3}) {
      if (write_err == 0) write_err = PHWriteDescriptor(sp.b(), f);
    }
  });
  PlistRef got;
  ASSERT_EQ(PHReadDictionaryTranslatingDescriptors(sp.a(), &got), 0);
  server.join();
  ASSERT_EQ(write_err, 0);
  PlistRef mine = got->Get(kPHResponseDescriptorsKey);
  ASSERT_TRUE(mine != nullptr && mine->is_array());
  ASSERT_EQ(mine->array().size(), 3u);
  int sent[] = {f1, f2, f3};
  for (size_t i = 0; i < 3; ++i) {
    int32_t v;
    ASSERT_TRUE(mine->array()[i]->GetSInt32(&v));
    EXPECT_NE(v, sent[i]);
    EXPECT_TRUE(SameFile(v, sent[i])) << i;
  }
  EXPECT_EQ(got->Get(kPHResponseErrorKey)->integer_bits(), 0u);
  PHCloseDescriptorArray(mine);
  for (int f : sent) close(f);
}

TEST(PHTranslateTest, NoListAndEmptyList) {
  for (bool empty_list : {false, true}) {
    SocketPair sp;
    PlistRef resp = Plist::NewDictionary();
    resp->Set(kPHResponseErrorKey, Plist::NewInteger(7));
    if (empty_list) resp->Set(kPHResponseDescriptorsKey, Plist::NewArray());
    ASSERT_EQ(PHWriteDictionary(resp, sp.b()), 0);
    // A byte after the frame would be taken for a descriptor message if the
    // reader looked for one.
    ASSERT_EQ(write(sp.b(), "D", 1), 1);
    PlistRef got;
    ASSERT_EQ(PHReadDictionaryTranslatingDescriptors(sp.a(), &got), 0);
    EXPECT_TRUE(got->Equals(*resp));
    char c;
    EXPECT_EQ(recv(sp.a(), &c, 1, MSG_DONTWAIT), 1);
  }
}

TEST(PHTranslateTest, BadListsAreRefusedBeforeReceiving) {
  struct Case {
    const char* name;
    PlistRef list;
  } cases[] = {
      {"not an array", Plist::NewString("3")},
      {"negative", nullptr},
      {"not an integer", nullptr},
      {"too big", nullptr},
  };
  cases[1].list = Plist::NewArray();
  cases[1].list->Append(Plist::NewInteger(-1));
  cases[2].list = Plist::NewArray();
  cases[2].list->Append(Plist::NewString("4"));
  cases[3].list = Plist::NewArray();
  cases[3].list->Append(Plist::NewInteger(int64_t{1} << 33));
  for (const Case& c : cases) {
    SocketPair sp;
    PlistRef resp = Plist::NewDictionary();
    resp->Set(kPHResponseDescriptorsKey, c.list);
    ASSERT_EQ(PHWriteDictionary(resp, sp.b()), 0);
    PlistRef got;
    EXPECT_EQ(PHReadDictionaryTranslatingDescriptors(sp.a(), &got), darwin::kEINVAL) << c.name;
    EXPECT_EQ(got, nullptr);
  }
}

TEST(PHTranslateTest, FailureMidwayClosesWhatArrived) {
  SocketPair sp;
  int fd = open("/dev/null", O_RDONLY);
  PlistRef resp = Plist::NewDictionary();
  PlistRef list = Plist::NewArray();
  list->Append(Plist::NewInteger(fd));
  list->Append(Plist::NewInteger(fd));
  resp->Set(kPHResponseDescriptorsKey, list);
  ASSERT_EQ(PHWriteDictionary(resp, sp.b()), 0);
  SendMessage(sp.b(), 'D', {fd});
  sp.CloseB();  // the second descriptor never comes
  int free_before = LowestFree();
  PlistRef got;
  EXPECT_EQ(PHReadDictionaryTranslatingDescriptors(sp.a(), &got), darwin::kEPIPE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(LowestFree(), free_before);
  close(fd);
}

// The two code mappings.

TEST(PHCodesTest, StatusFromErrno) {
  struct {
    int in;
    OSStatus out;
  } cases[] = {{0, 0}, {1, 100001}, {22, 100022}, {106, 100106}, {107, 107}, {-1, -1}, {-4960, -4960}, {100002, 100002}};
  for (auto c : cases) EXPECT_EQ(PHStatusFromErrno(c.in), c.out) << c.in;
}

TEST(PHCodesTest, ErrnoFromStatus) {
  struct {
    OSStatus in;
    int out;
  } cases[] = {
      {0, 0},         {-108, 12},       {-3202, 3},    {-3210, 35},   {-3234, 11},   {-3244, 45},
      {-3269, 100},   {-3270, 101},     {-3271, 98},   {-3272, 94},   {-3273, 89},   {-3274, 99},
      {-3275, 96},    {-3276, 36},      {-3277, 3},    {-3278, 91},   {-3200, 1},    {-3201, 2},
      {-3250, 51},    {-3279, -3279},   {-3199, -3199}, {100022, 22}, {100000, 0},   {100106, 106},
      {100107, 100107}, {-60006, -60006}, {-4960, -4960}, {-50, -50},
  };
  for (auto c : cases) EXPECT_EQ(PHErrnoFromStatus(c.in), c.out) << c.in;
}

TEST(PHContractDeathTest, PreconditionsEndTheProcessNamingTheLibrary) {
  char buf[1];
  EXPECT_DEATH(PHRead(-1, buf, 1), "fd >= 0.*function PHRead, file PrivilegedHelperLib");
  EXPECT_DEATH(PHWrite(1, nullptr, 1), "function PHWrite, file PrivilegedHelperLib");
  EXPECT_DEATH(PHRead(0, buf, kPHMaxNumberOfKBytes + 1), "bufSize <= kPHMaxNumberOfKBytes");
  PlistRef not_null = Plist::NewDictionary();
  EXPECT_DEATH(PHReadDictionary(0, &not_null), "dictPtr == nullptr.*function PHReadDictionary, file PrivilegedHelperLib");
  int fifo[2];
  ASSERT_EQ(pipe(fifo), 0);
  signal(SIGPIPE, SIG_DFL);
  EXPECT_DEATH(PHWrite(fifo[1], "x", 1), "SigpipeIgnored");
  close(fifo[0]);
  close(fifo[1]);
}

}  // namespace
}  // namespace kestrune
