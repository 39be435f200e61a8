/*
 * Tests authorization that rests on the identity of a process: pid, start time and uid. They cover
 * the byte form of such a subject, the lookups of a start time and of a socket's peer, the default
 * Linux implementation, and the fake. The test process is its own subject, and a socketpair makes
 * it its own peer, so the expected answers are known without a second process.
 */
#include "platform/authorization.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune {
namespace {

// The effective uid is what Linux reports for the peer of a Unix socket, so the result can be
// compared field by field with PeerSubject. EXPECT is used because gtest's ASSERT macros do not
// compile in a function that returns a value.
AuthorizationSubject Self() {
  AuthorizationSubject s;
  s.pid = getpid();
  s.uid = geteuid();
  EXPECT_TRUE(ReadProcessStartTime(s.pid, &s.start_time));
  return s;
}

TEST(AuthorizationFormTest, RoundTripAndJunk) {
  // The eight bytes of the start time all differ, so a swapped or dropped byte would show up after
  // the round trip.
  AuthorizationSubject s{1234, 0x1122334455667788ull, 65534};
  AuthorizationExternalForm f = EncodeExternalForm(s);
  AuthorizationSubject back;
  ASSERT_TRUE(DecodeExternalForm(f, &back));
  EXPECT_EQ(back.pid, 1234);
  EXPECT_EQ(back.start_time, 0x1122334455667788ull);
  EXPECT_EQ(back.uid, 65534u);
  AuthorizationExternalForm zeros{};
  EXPECT_FALSE(DecodeExternalForm(zeros, &back));
  // This form decoded a moment ago, so the changed byte alone accounts for the refusal.
  f.bytes[31] = 1;
  EXPECT_FALSE(DecodeExternalForm(f, &back));
}

TEST(AuthorizationFormTest, StartTimeAndPeer) {
  uint64_t start = 0;
  EXPECT_TRUE(ReadProcessStartTime(getpid(), &start));
  EXPECT_GT(start, 0u);
  EXPECT_FALSE(ReadProcessStartTime(0, &start));
  // This is 1073741823, above the largest pid Linux hands out (4194304), so no process can have
  // it.
  EXPECT_FALSE(ReadProcessStartTime(0x3fffffff, &start));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationSubject peer;
  ASSERT_EQ(PeerSubject(sv[0], &peer), 0);
  AuthorizationSubject self = Self();
  EXPECT_EQ(peer.pid, self.pid);
  EXPECT_EQ(peer.uid, self.uid);
  EXPECT_EQ(peer.start_time, self.start_time);
  close(sv[0]);
  close(sv[1]);
}

TEST(LinuxAuthorizationTest, ExternalFormMustNameThePeer) {
  Authorization* auth = DefaultAuthorization();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationSubject self = Self();
  // Each copy differs from the real subject in one field, so a refusal shows that this field is
  // compared.
  AuthorizationSubject other_pid = self, other_uid = self, other_start = self;
  other_pid.pid = getppid();
  other_uid.uid = self.uid + 1;
  other_start.start_time = self.start_time + 1;
  struct Case {
    const char* name;
    AuthorizationExternalForm form;
    OSStatus want;
  } cases[] = {
      {"own", EncodeExternalForm(self), 0},
      {"another pid", EncodeExternalForm(other_pid), errAuthorizationInvalidRef},
      {"another uid", EncodeExternalForm(other_uid), errAuthorizationInvalidRef},
      {"another start time", EncodeExternalForm(other_start), errAuthorizationInvalidRef},
      {"no form", AuthorizationExternalForm{}, errAuthorizationInvalidRef},
  };
  for (const Case& c : cases) {
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(auth->AuthorizationCreateFromExternalForm(&c.form, sv[0], &ref), c.want) << c.name;
    // A reference must come back exactly when the status is 0; ref starts as null in each round,
    // so a leftover cannot pass for a result.
    EXPECT_EQ(ref != nullptr, c.want == 0) << c.name;
    if (ref != nullptr) {
      EXPECT_EQ(ref->subject.pid, self.pid);
      EXPECT_EQ(auth->AuthorizationFree(ref, 0), 0);
    }
  }
  // Not a socket: no peer to speak for.
  AuthorizationRef ref = nullptr;
  AuthorizationExternalForm own = EncodeExternalForm(self);
  // The form is the one the "own" case accepts, so the refusal here comes from the descriptor.
  EXPECT_EQ(auth->AuthorizationCreateFromExternalForm(&own, 0, &ref), errAuthorizationInvalidRef);
  close(sv[0]);
  close(sv[1]);
}

TEST(LinuxAuthorizationTest, LocalAuthorityGrantsRootOnly) {
  // Whether or not polkit runs here, root holds the right and user nobody
  // does not: polkit refuses nobody at once (no agent answers), the local
  // authority refuses every uid but 0.
  Authorization* auth = DefaultAuthorization();
  AuthorizationItem item{"system.preferences.security", 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  // This reference lives on the stack and is not passed to AuthorizationFree.
  AuthorizationOpaqueRef root;
  root.subject = Self();
  if (root.subject.uid != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(auth->AuthorizationCopyRights(&root, &rights, nullptr, 3, nullptr), 0);
  // The copy keeps this process's pid and start time and changes only the uid, so the uid decides
  // the different answer.
  AuthorizationOpaqueRef nobody = root;
  nobody.subject.uid = 65534;
  EXPECT_EQ(auth->AuthorizationCopyRights(&nobody, &rights, nullptr, 3, nullptr), errAuthorizationDenied);
  // With no rights asked for there is nothing to refuse, so even nobody gets 0.
  AuthorizationRights none{0, nullptr};
  EXPECT_EQ(auth->AuthorizationCopyRights(&nobody, &none, nullptr, 3, nullptr), 0);
  EXPECT_EQ(auth->AuthorizationCopyRights(nullptr, &rights, nullptr, 3, nullptr), errAuthorizationInvalidRef);
}

TEST(LinuxAuthorizationTest, ClientSideIsNotImplementedYet) {
  Authorization* auth = DefaultAuthorization();
  // The pointer starts as a non-null junk value that is not dereferenced, so the null check below
  // proves that the failing call cleared it.
  AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(1);
  EXPECT_EQ(auth->AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationUnimplemented);
  EXPECT_EQ(ref, nullptr);
  AuthorizationOpaqueRef some;
  AuthorizationExternalForm form;
  EXPECT_EQ(auth->AuthorizationMakeExternalForm(&some, &form), errAuthorizationUnimplemented);
  EXPECT_EQ(auth->AuthorizationRightGet("system.preferences.security", nullptr), errAuthorizationUnimplemented);
  EXPECT_EQ(auth->AuthorizationRightSet(&some, "x", {"default"}, nullptr, nullptr, nullptr),
            errAuthorizationUnimplemented);
  FILE* pipe = reinterpret_cast<FILE*>(1);
  char* args[] = {nullptr};
  EXPECT_EQ(auth->AuthorizationExecuteWithPrivileges(&some, "/bin/true", 0, args, &pipe),
            errAuthorizationUnimplemented);
  EXPECT_EQ(pipe, nullptr);
}

TEST(FakeAuthorizationTest, RecordsAndAnswers) {
  FakeAuthorization fake;
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(fake.AuthorizationCreate(nullptr, nullptr, 0, &ref), 0);
  AuthorizationExternalForm form;
  ASSERT_EQ(fake.AuthorizationMakeExternalForm(ref, &form), 0);
  AuthorizationRef back = nullptr;
  // The fake needs no open socket: 17 is only a number that it records and gives back through
  // external_form_sockets.
  ASSERT_EQ(fake.AuthorizationCreateFromExternalForm(&form, 17, &back), 0);
  EXPECT_EQ(back->subject.pid, getpid());
  AuthorizationItem item{"r", 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  // A right with no status set is denied; the same call succeeds once SetRightStatus has given "r"
  // the status 0.
  EXPECT_EQ(fake.AuthorizationCopyRights(back, &rights, nullptr, 3, nullptr), errAuthorizationDenied);
  fake.SetRightStatus("r", 0);
  EXPECT_EQ(fake.AuthorizationCopyRights(back, &rights, nullptr, 3, nullptr), 0);
  EXPECT_EQ(fake.copy_rights_calls().size(), 2u);
  EXPECT_EQ(fake.external_form_sockets(), std::vector<int>{17});
  // Setting a status for "r" did not define the right, so the lookup still fails until
  // AuthorizationRightSet stores a definition.
  EXPECT_EQ(fake.AuthorizationRightGet("r", nullptr), errAuthorizationDenied);
  EXPECT_EQ(fake.AuthorizationRightSet(ref, "r", {"default"}, nullptr, nullptr, nullptr), 0);
  AuthorizationRightDefinition def;
  EXPECT_EQ(fake.AuthorizationRightGet("r", &def), 0);
  EXPECT_EQ(def.rule, "default");
  // One reference came from AuthorizationCreate and one from the external form; each counts by
  // itself and needs its own free.
  EXPECT_EQ(fake.live_refs(), 2);
  fake.AuthorizationFree(ref, 0);
  fake.AuthorizationFree(back, 0);
  EXPECT_EQ(fake.live_refs(), 0);
}

}  // namespace
}  // namespace kestrune
