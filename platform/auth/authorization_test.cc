/*
 * Checks the authorization service from the codec up: the external form and the policy text as
 * plain functions, the Linux service against the real process, and the fake through the same
 * interface. A socket pair held by this one process stands for client and server, so the peer that
 * the service reads is the test itself. Where a test needs a chosen subject it builds the opaque
 * ref on the stack and fills it by hand; refs that the service made go back through
 * AuthorizationFree. Tests that need a granted right, a tool run as root or an installed policy
 * skip themselves without uid 0.
 */
#include "platform/auth/authorization_fake.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/test_root.h"

namespace kestrune {
namespace {

// Uses the effective uid, as AuthorizationCreate does, because that is what the kernel reports to
// a peer; the real uid would not match in a process where the two differ.
AuthorizationSubject Self() {
  AuthorizationSubject s;
  s.pid = getpid();
  s.uid = geteuid();
  EXPECT_TRUE(ReadProcessStartTime(s.pid, &s.start_time));
  return s;
}

TEST(AuthorizationFormTest, RoundTripAndJunk) {
  // Every byte of the start time differs, so a swapped or cut value shows: kept to 32 bits it
  // would come back as 0x55667788.
  AuthorizationSubject s{1234, 0x1122334455667788ull, 65534};
  AuthorizationExternalForm f = EncodeExternalForm(s);
  AuthorizationSubject back;
  ASSERT_TRUE(DecodeExternalForm(f, &back));
  EXPECT_EQ(back.pid, 1234);
  EXPECT_EQ(back.start_time, 0x1122334455667788ull);
  EXPECT_EQ(back.uid, 65534u);
  AuthorizationExternalForm zeros{};
  EXPECT_FALSE(DecodeExternalForm(zeros, &back));
  // This form decoded a moment ago, so the one changed byte alone causes the refusal.
  f.bytes[31] = 1;
  EXPECT_FALSE(DecodeExternalForm(f, &back));
}

TEST(LinuxAuthorizationTest, ExternalFormMustNameThePeer) {
  Authorization* auth = DefaultAuthorization();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationSubject self = Self();
  // Each copy departs from the true subject in one field, so dropping any one of the three
  // comparisons with the peer makes a case fail.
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
    // A ref comes back exactly when the status is 0; the refusals leave the null that the service
    // stored at the start.
    EXPECT_EQ(ref != nullptr, c.want == 0) << c.name;
    if (ref != nullptr) {
      EXPECT_EQ(ref->subject.pid, self.pid);
      EXPECT_EQ(auth->AuthorizationFree(ref, 0), 0);
    }
  }
  // Not a socket: no peer to speak for.
  AuthorizationRef ref = nullptr;
  // The same form was accepted above, so this refusal comes from the descriptor. It relies on
  // standard input not being a socket whose peer is this process.
  AuthorizationExternalForm own = EncodeExternalForm(self);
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
  // Lives on the stack, so it must not be given to AuthorizationFree, which deletes its argument.
  AuthorizationOpaqueRef root;
  root.subject = Self();
  if (root.subject.uid != 0) GTEST_SKIP() << "needs root";
  // The last argument has to be null: the Linux service hands back no set of granted rights and
  // answers errAuthorizationInvalidPointer to a non-null pointer.
  EXPECT_EQ(auth->AuthorizationCopyRights(&root, &rights, nullptr, 3, nullptr), 0);
  AuthorizationOpaqueRef nobody = root;
  // Pid and start time stay those of this process; the uid alone turns the grant into a refusal.
  nobody.subject.uid = 65534;
  EXPECT_EQ(auth->AuthorizationCopyRights(&nobody, &rights, nullptr, 3, nullptr), errAuthorizationDenied);
  // Either way the refusal says why, for the user's alert.
  EXPECT_FALSE(AuthorizationRefusalReason(&nobody).empty());
  // The reason is kept in the ref that was refused, so the refusal of the copy leaves this one
  // empty.
  EXPECT_TRUE(AuthorizationRefusalReason(&root).empty());
  AuthorizationRights none{0, nullptr};
  // With a count of 0 the null items pointer is accepted and the loop asks nothing, so even nobody
  // succeeds.
  EXPECT_EQ(auth->AuthorizationCopyRights(&nobody, &none, nullptr, 3, nullptr), 0);
  EXPECT_EQ(auth->AuthorizationCopyRights(nullptr, &rights, nullptr, 3, nullptr), errAuthorizationInvalidRef);
}

TEST(LinuxAuthorizationTest, CreateSpeaksForThisProcessAndExternalizes) {
  Authorization* auth = DefaultAuthorization();
  AuthorizationRef ref = nullptr;
  // Without rights no policy is asked, so this works for any uid.
  ASSERT_EQ(auth->AuthorizationCreate(nullptr, nullptr, 0, &ref), 0);
  ASSERT_NE(ref, nullptr);
  AuthorizationSubject self = Self();
  EXPECT_EQ(ref->subject.pid, self.pid);
  EXPECT_EQ(ref->subject.uid, self.uid);
  EXPECT_EQ(ref->subject.start_time, self.start_time);
  AuthorizationExternalForm form;
  ASSERT_EQ(auth->AuthorizationMakeExternalForm(ref, &form), 0);
  // The server side, given that form over a connection from this process,
  // accepts it.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationRef back = nullptr;
  EXPECT_EQ(auth->AuthorizationCreateFromExternalForm(&form, sv[0], &back), 0);
  // A second ref with its own lifetime, freed apart from the one it was derived from.
  if (back != nullptr) auth->AuthorizationFree(back, 0);
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(auth->AuthorizationMakeExternalForm(nullptr, &form), errAuthorizationInvalidRef);
  EXPECT_EQ(auth->AuthorizationMakeExternalForm(ref, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(auth->AuthorizationFree(ref, 0), 0);
  EXPECT_EQ(auth->AuthorizationCreate(nullptr, nullptr, 0, nullptr), errAuthorizationInvalidPointer);
}

TEST(LinuxAuthorizationTest, CreateWithRightsObtainsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AuthorizationItem item{"system.preferences.security", 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  AuthorizationRef ref = nullptr;
  // Create asks for the rights before it hands out the ref; a refusal would delete the ref and
  // leave null here.
  ASSERT_EQ(DefaultAuthorization()->AuthorizationCreate(&rights, nullptr, 19, &ref), 0);
  DefaultAuthorization()->AuthorizationFree(ref, 0);
}

TEST(LinuxAuthorizationTest, ExecuteWithPrivilegesRunsTheToolAsRootWithItsOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Authorization* auth = DefaultAuthorization();
  AuthorizationOpaqueRef self;
  self.subject = Self();
  // After -c and the script, sh takes the next argument as $0 and the one after as $1, so the last
  // string is what echo prints. A further shell on the way would split it at the semicolon and try
  // to run the part in parentheses.
  char a0[] = "-c", a1[] = "id -u; echo \"$1\"", a2[] = "sh", a3[] = "two words; $(no shell)";
  char* args[] = {a0, a1, a2, a3, nullptr};
  FILE* pipe = nullptr;
  ASSERT_EQ(auth->AuthorizationExecuteWithPrivileges(&self, "/bin/sh", 0, args, &pipe), 0);
  ASSERT_NE(pipe, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  EXPECT_STREQ(line, "0\n");
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  EXPECT_STREQ(line, "two words; $(no shell)\n") << "arguments reach the tool as they are";
  // The end of the output arrives because the service closed its own copy of the pipe's write end;
  // held open, it would make this read block.
  EXPECT_EQ(fgets(line, sizeof(line), pipe), nullptr);
  EXPECT_EQ(fclose(pipe), 0);
  // The call returns no pid, so this collects whichever children have exited, without blocking.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  char* none[] = {nullptr};
  struct Case {
    const char* tool;
    AuthorizationFlags flags;
    OSStatus want;
  } cases[] = {
      {"/nonexistent/tool", 0, errAuthorizationToolExecuteFailure},
      {"/etc/hostname", 0, errAuthorizationToolExecuteFailure},  // not executable
      {"bin/true", 0, errAuthorizationInvalidPointer},          // not absolute
      {"/bin/true", 1, errAuthorizationInvalidFlags},
  };
  for (const Case& c : cases) {
    // A non-null value that must not be dereferenced: it proves that the service clears the pipe
    // before its first check can return.
    pipe = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(auth->AuthorizationExecuteWithPrivileges(&self, c.tool, c.flags, none, &pipe), c.want) << c.tool;
    EXPECT_EQ(pipe, nullptr) << c.tool;
  }
  EXPECT_EQ(auth->AuthorizationExecuteWithPrivileges(nullptr, "/bin/true", 0, none, &pipe), errAuthorizationInvalidRef);
}

TEST(LinuxAuthorizationTest, RightSetInstallsAPolicyThatRightGetFinds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Has to exist before any policy path is formed, since it moves those paths under a temporary
  // folder; otherwise the test would write into the system's polkit folder.
  ScopedTestRoot root("authroot");
  Authorization* auth = DefaultAuthorization();
  AuthorizationOpaqueRef self;
  self.subject = Self();
  const char* right = "org.example.kestrune-test.right";
  std::string path = PolkitPolicyPath(right);
  EXPECT_EQ(path, root.path() + "/usr/share/polkit-1/actions/org.example.kestrune-test.right.policy");
  EXPECT_EQ(auth->AuthorizationRightGet(right, nullptr), errAuthorizationDenied);
  ASSERT_EQ(auth->AuthorizationRightSet(&self, right, {"allow"}, "Do a test thing", nullptr, nullptr), 0);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text(4096, '\0');
  // Shrinks the buffer to the bytes read, so that the comparison below covers the whole text
  // without padding.
  text.resize(fread(text.data(), 1, text.size(), f));
  fclose(f);
  EXPECT_EQ(text, PolkitPolicyText(right, "allow", "Do a test thing"));
  EXPECT_NE(text.find("<allow_any>yes</allow_any>"), std::string::npos);
  // The description becomes the end of a sentence, so its first letter is lowered: "Do a test
  // thing" gives "do a test thing".
  EXPECT_NE(text.find("<message>Authentication is required to do a test thing</message>"), std::string::npos);
  // Whether polkit answers here decides where RightGet looks; without polkit
  // it finds the file just installed.
  OSStatus got = auth->AuthorizationRightGet(right, nullptr);
  // A running polkit does not read the test folder, so it may deny a right whose file was just
  // written.
  EXPECT_TRUE(got == 0 || got == errAuthorizationDenied) << got;
  // Names that are no polkit action id never become file names.
  for (const char* bad : {"../escape", "Upper.Case", "", ".hidden", "a/b"}) {
    // The name is checked before the path is built. The same bad name gives a different status
    // from each method: an invalid set here, a plain denial from RightGet.
    EXPECT_EQ(auth->AuthorizationRightSet(&self, bad, {"default"}, nullptr, nullptr, nullptr),
              errAuthorizationInvalidSet)
        << bad;
    EXPECT_EQ(auth->AuthorizationRightGet(bad, nullptr), errAuthorizationDenied) << bad;
  }
  EXPECT_EQ(auth->AuthorizationRightSet(nullptr, right, {"default"}, nullptr, nullptr, nullptr),
            errAuthorizationInvalidRef);
}

TEST(PolkitPolicyTextTest, RulesAndEscaping) {
  struct {
    const char* rule;
    const char* want;
  } cases[] = {{"allow", "yes"},
               {"deny", "no"},
               {"is-root", "no"},
               {"authenticate-session-owner", "auth_self_keep"},
               {"default", "auth_admin_keep"},
               {"authenticate-admin", "auth_admin_keep"},
               {"something unknown", "auth_admin_keep"}};
  // An unknown rule falls back to an administrator's password, so a misspelt one does not open the
  // right to everybody.
  for (auto c : cases) {
    std::string t = PolkitPolicyText("a.b", c.rule, nullptr);
    EXPECT_NE(t.find(std::string("<allow_active>") + c.want + "</allow_active>"), std::string::npos) << c.rule;
    EXPECT_NE(t.find("<description>a.b</description>"), std::string::npos) << "the name stands in";
  }
  std::string t = PolkitPolicyText("a.b", "default", "Use <b> & \"c\"");
  // The ampersand must not be escaped after the angle brackets, or "&lt;" would turn into
  // "&amp;lt;".
  EXPECT_NE(t.find("<description>Use &lt;b&gt; &amp; &quot;c&quot;</description>"), std::string::npos) << t;
}

TEST(FakeAuthorizationTest, RecordsAndAnswers) {
  FakeAuthorization fake;
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(fake.AuthorizationCreate(nullptr, nullptr, 0, &ref), 0);
  AuthorizationExternalForm form;
  ASSERT_EQ(fake.AuthorizationMakeExternalForm(ref, &form), 0);
  AuthorizationRef back = nullptr;
  // The fake just records the socket number, so 17 need not be open.
  ASSERT_EQ(fake.AuthorizationCreateFromExternalForm(&form, 17, &back), 0);
  EXPECT_EQ(back->subject.pid, getpid());
  AuthorizationItem item{"r", 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  EXPECT_EQ(fake.AuthorizationCopyRights(back, &rights, nullptr, 3, nullptr), errAuthorizationDenied);
  fake.SetRightStatus("r", 0);
  EXPECT_EQ(fake.AuthorizationCopyRights(back, &rights, nullptr, 3, nullptr), 0);
  EXPECT_EQ(fake.copy_rights_calls().size(), 2u);
  EXPECT_EQ(fake.external_form_sockets(), std::vector<int>{17});
  // Granting a right and defining it are separate tables: "r" is granted by now, yet unknown to
  // RightGet until RightSet.
  EXPECT_EQ(fake.AuthorizationRightGet("r", nullptr), errAuthorizationDenied);
  EXPECT_EQ(fake.AuthorizationRightSet(ref, "r", {"default"}, nullptr, nullptr, nullptr), 0);
  AuthorizationRightDefinition def;
  EXPECT_EQ(fake.AuthorizationRightGet("r", &def), 0);
  EXPECT_EQ(def.rule, "default");
  // Counts the created ref and the one made from the form; both must be freed to return to 0.
  EXPECT_EQ(fake.live_refs(), 2);
  fake.AuthorizationFree(ref, 0);
  fake.AuthorizationFree(back, 0);
  EXPECT_EQ(fake.live_refs(), 0);
}

}  // namespace
}  // namespace kestrune
