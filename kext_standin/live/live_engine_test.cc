#include "kext_standin/live/live_engine.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(ParseLiveSettingTest, Table) {
  struct Case {
    const char* value;
    bool ok;
    LiveSetting setting;
  } cases[] = {
      {nullptr, true, LiveSetting::kOff},       {"", true, LiveSetting::kOff},
      {"enforce", true, LiveSetting::kEnforce}, {"observe", true, LiveSetting::kObserve},
      {"Enforce", false, LiveSetting::kOff},    {"1", false, LiveSetting::kOff},
      {"observe ", false, LiveSetting::kOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LiveSetting s = LiveSetting::kOff;
    std::string error;
    EXPECT_EQ(ParseLiveSetting(c.value, &s, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.setting);
    } else {
      EXPECT_NE(error.find("KESTRUNE_LIVE"), std::string::npos);
    }
  }
}

TEST(ParseLiveEngineChoiceTest, Table) {
  struct Case {
    const char* value;
    bool ok;
    LiveEngineChoice choice;
  } cases[] = {
      {nullptr, true, LiveEngineChoice::kAuto}, {"", true, LiveEngineChoice::kAuto},
      {"bpf", true, LiveEngineChoice::kBpf},    {"nfqueue", true, LiveEngineChoice::kQueue},
      {"queue", false, LiveEngineChoice::kAuto}, {"BPF", false, LiveEngineChoice::kAuto},
      {"bpf ", false, LiveEngineChoice::kAuto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LiveEngineChoice choice = LiveEngineChoice::kAuto;
    std::string error;
    EXPECT_EQ(ParseLiveEngineChoice(c.value, &choice, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(choice, c.choice);
    } else {
      EXPECT_NE(error.find("KESTRUNE_LIVE_ENGINE"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrune
