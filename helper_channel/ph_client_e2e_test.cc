// End to end: the client side against the real KSHelperTool and
// KSInstallTool from a bundle laid out under a private root prefix; the
// install tool's supervisor activates the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper_channel/ph_client.h"
#include "helper_channel/ph_test_support.h"
#include "helper_tool/ks_commands.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

// Each test works under its own root prefix, so the real tools install and write in a private
// tree. root_ is a member and so stays in place until TearDown has stopped the supervisor and
// freed auth_.
class PHClientE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves auth_ null, and TearDown still runs after it, which is why TearDown
    // checks auth_ before freeing it.
    if (geteuid() != 0) GTEST_SKIP() << "the install tool runs as root";
    setenv("KESTRUNE_SERVICE_MANAGER", "supervisor", 1);
    // Processes orphaned below this one are handed to it rather than to init, so the waitpid loop
    // in TearDown can collect them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_FALSE(PHTestLayOutPrefPaneBundle().empty());
    ASSERT_NE(DefaultBundleService()->CFBundleCreate(RootPath("/Library/PreferencePanes/Kestrune.prefPane")),
              nullptr);
    ASSERT_EQ(DefaultAuthorization()->AuthorizationCreate(nullptr, nullptr, 0, &auth_), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(PHTestStopSupervisor());
    if (auth_ != nullptr) DefaultAuthorization()->AuthorizationFree(auth_, 0);
    // WNOHANG keeps this from blocking: the loop ends at 0 when the children left are still
    // running and at -1 when there are none.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    unsetenv("KESTRUNE_SERVICE_MANAGER");
  }

  OSStatus Write(const std::string& text) {
    PlistRef response;
    OSStatus s = PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kPHTestLabel,
                                              PHTestCommand(kKSWriteConfigFileCommand, {{kKSConfigFileContentsKey, text}}),
                                              &response);
    // A failed exchange leaves response null, which PHGetErrorFromResponse does not accept, so the
    // command's own status is read only after status 0.
    return s != 0 ? s : PHGetErrorFromResponse(response);
  }

  ScopedTestRoot root_{"phe2e"};
  AuthorizationRef auth_ = nullptr;
};

TEST_F(PHClientE2ETest, InstallThenEnableADisabledJob) {
  // Nothing is installed yet, so there is no socket file: 100000 + 2 (ENOENT).
  EXPECT_EQ(Write("one\n"), 100002);
  int diagnosis = PHDiagnoseFailure(auth_, kPHTestLabel);
  EXPECT_EQ(diagnosis, kPHDiagnosisNotInstalled);
  ASSERT_EQ(PHFixFailure(auth_, kPHTestLabel, "KSInstallTool", "KSHelperTool", diagnosis), 0);
  EXPECT_EQ(Write("one\n"), 0);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "one\n");

  // The job stops; a socket file is left behind that nobody listens on.
  ASSERT_TRUE(PHTestStopSupervisor());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = PHSocketPath();
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file and fails if one is already there, so this also needs the stopped
  // job to have left none. Without a listen call, connecting is refused.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(s);
  // 100000 + 61, Darwin's ECONNREFUSED; Linux's own number for it is 111.
  EXPECT_EQ(Write("two\n"), 100061);
  diagnosis = PHDiagnoseFailure(auth_, kPHTestLabel);
  EXPECT_EQ(diagnosis, kPHDiagnosisDisabled);
  ASSERT_EQ(PHFixFailure(auth_, kPHTestLabel, "KSInstallTool", "KSHelperTool", diagnosis), 0);
  EXPECT_EQ(Write("two\n"), 0);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "two\n");

  // A half-installed job (the job file gone) is installed again.
  ASSERT_TRUE(PHTestStopSupervisor());
  ASSERT_EQ(unlink(RootPath(PHJobPathForLabel(kPHTestLabel)).c_str()), 0);
  diagnosis = PHDiagnoseFailure(auth_, kPHTestLabel);
  EXPECT_EQ(diagnosis, kPHDiagnosisPartiallyInstalled);
  ASSERT_EQ(PHFixFailure(auth_, kPHTestLabel, "KSInstallTool", "KSHelperTool", diagnosis), 0);
  EXPECT_EQ(Write("three\n"), 0);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "three\n");
}

TEST_F(PHClientE2ETest, InstallToolFailureIsReported) {
  // The install tool refuses a label longer than 255 characters with
  // "FailUrE 22"; nothing is installed and no temporary file is left.
  std::string label(300, 'a');
  std::string install_tool = RootPath("/Library/PreferencePanes/Kestrune.prefPane/Contents/MacOS/KSInstallTool");
  std::string helper_tool = RootPath("/Library/PreferencePanes/Kestrune.prefPane/Contents/MacOS/KSHelperTool");
  // PHInstall is called directly because no bundle has been opened under this label: PHFixFailure
  // would end at its tool look-up before anything ran.
  EXPECT_EQ(PHInstall(auth_, label, install_tool, helper_tool), 100022);
  EXPECT_EQ(PHDiagnoseFailure(auth_, label), kPHDiagnosisNotInstalled);
  EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, install_tool, "frobnicate", {}), 100022);
  EXPECT_EQ(RunInstallToolAsRoot(auth_, install_tool.c_str(), "enable", kPHTestLabel, nullptr), 100002)
      << "nothing installed to enable";
}

}  // namespace
}  // namespace kestrune
