// End to end: the editor against the real filter stand-in, writing the file
// through the real KSHelperTool, which the real KSInstallTool installs from
// the preference-pane bundle laid out under a private root prefix and
// activates with its supervisor.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "config_editor/conf_gui_ui_fake.h"
#include "config_editor/kestrune_conf_gui.h"
#include "helper_channel/ph_client.h"
#include "helper_channel/ph_test_support.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/standin_process.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

class ConfGuiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper tool and the install tool run as root";
    ASSERT_LE(RootPath(PHSocketPathForLabel(kPrefPaneBundleIdentifier)).size(), kPHMaxSocketPathLength);
    // Keep the job out of systemd should this machine run it; as subreaper
    // the test gets the detached supervisor back and can reap it.
    setenv("KESTRUNE_SERVICE_MANAGER", "supervisor", 1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    standin_ = std::make_unique<StandinProcess>(root_.path());
    ASSERT_TRUE(standin_->Start()) << standin_->log();
    KestruneClient client;
    ASSERT_TRUE(client.cfgKextEnabled(1));
    ASSERT_TRUE(client.cfgKextLog(2));
    ASSERT_TRUE(client.addApp("Safari/*/*//"));
    ASSERT_EQ(DefaultAuthorization()->AuthorizationCreate(nullptr, nullptr, 0, &auth_), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(PHTestStopSupervisor()) << "supervisor still running";
    if (auth_ != nullptr) DefaultAuthorization()->AuthorizationFree(auth_, 0);
    if (standin_ && standin_->running()) standin_->Stop(SIGTERM);
    standin_.reset();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    unsetenv("KESTRUNE_SERVICE_MANAGER");
  }

  std::unique_ptr<KestruneConfGui> Editor(ConfGuiServices services = {}) {
    services.alerts = &ui_;
    auto conf = std::make_unique<KestruneConfGui>(services);
    conf->setPrefPaneBundleId(kPrefPaneBundleIdentifier);
    conf->setPrefPaneAuthRef(auth_);
    return conf;
  }

  ScopedTestRoot root_{"kgui"};
  std::unique_ptr<StandinProcess> standin_;
  AuthorizationRef auth_ = nullptr;
  FakeConfGuiUi ui_;
  CapturingLogSink log_;
};

TEST_F(ConfGuiE2ETest, FirstWriteInstallsTheHelperToolAndWritesTheFile) {
  ASSERT_FALSE(PHTestLayOutPrefPaneBundle().empty());
  // What the first request meets: nothing installed, no socket.
  PlistRef response;
  PlistRef request = Plist::NewDictionary();
  request->Set(kPHCommandKey, Plist::NewString(kKSWriteConfigFileCommand));
  EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kPrefPaneBundleIdentifier, request, &response),
            100002);
  EXPECT_EQ(PHDiagnoseFailure(auth_, kPrefPaneBundleIdentifier), kPHDiagnosisNotInstalled);

  auto conf = Editor();
  conf->addSelectedAppToConf("my app/10.0.0.*/443//");
  EXPECT_TRUE(conf->writeConfigurationToKext());
  std::string expected = *conf->transformConfToString();
  EXPECT_EQ(conf->writeConfigurationToFile(), 0) << standin_->log();
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), expected);
  EXPECT_NE(expected.find("ksAddApp:\"my app/10.0.0.*/443//\"\n"), std::string::npos);
  EXPECT_TRUE(ui_.panels.empty());
  EXPECT_EQ(log_.Count("Kestrune needs to setup its helper tool"), 1u);
  EXPECT_EQ(log_.Count("bundle found: com.corvitan.Kestrune"), 1u);

  // Installed as the caller relies on, activated by the supervisor, and no
  // temporary job file left.
  struct stat st;
  ASSERT_EQ(stat(RootPath(PHToolPathForLabel(kPrefPaneBundleIdentifier)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(root_.Read(PHJobPathForLabel(kPrefPaneBundleIdentifier)), PHJobFileText(kPrefPaneBundleIdentifier));
  EXPECT_GT(PHTestSupervisorPid(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() + "/tmp"));

  // The next apply needs no repair.
  log_.Clear();
  conf = Editor();
  EXPECT_TRUE(conf->writeKestruneConfiguration());
  EXPECT_EQ(log_.Count("Kestrune needs to setup"), 0u);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), expected);
}

TEST_F(ConfGuiE2ETest, CancelledAuthorizationGivesMinus128WithoutRepair) {
  ASSERT_FALSE(PHTestLayOutPrefPaneBundle().empty());
  FakeAuthorization cancelling;
  cancelling.SetRightStatus(kKestruneRight, errAuthorizationCanceled);
  PHClientServices ph;
  ph.authorization = &cancelling;
  PHConfGuiHelperChannel channel(ph);
  ConfGuiServices services;
  services.helper = &channel;
  auto conf = Editor(services);
  EXPECT_EQ(conf->writeConfigurationToFile(), -128);
  EXPECT_TRUE(log_.messages().empty()) << log_.messages().front();
  EXPECT_FALSE(std::filesystem::exists(RootPath(PHToolPathForLabel(kPrefPaneBundleIdentifier))))
      << "nothing was installed";
  EXPECT_FALSE(root_.Read("/etc/kestrune.conf").has_value());
}

TEST_F(ConfGuiE2ETest, WithoutTheBundleTheRepairFailsAndNothingIsResent) {
  auto conf = Editor();
  // A second request would fail with 100002 again; the repair's -4960 shows
  // that none was sent.
  EXPECT_EQ(conf->writeConfigurationToFile(), -4960);
  EXPECT_EQ(log_.Count("Kestrune needs to setup its helper tool"), 1u);
  EXPECT_EQ(log_.Count("bundle found: (null)"), 1u);
  EXPECT_FALSE(std::filesystem::exists(RootPath(PHToolPathForLabel(kPrefPaneBundleIdentifier))));
  EXPECT_FALSE(root_.Read("/etc/kestrune.conf").has_value());
}

}  // namespace
}  // namespace kestrune
