/*
 * Checks the two parsers of live settings against tables of input text, expected success and
 * expected value. Each row starts the output at its default, calls the parser, then compares both
 * the result and the output. Unset and empty text count as success with the default, and a refused
 * value must give EINVAL and a message that quotes it.
 */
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
    SysResult r = ParseLiveSetting(c.value, &s);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(s, c.setting);
    if (!c.ok) {
      EXPECT_EQ(r.error, EINVAL);
      // Appending c.value relies on the null row expecting success; a refused row with a null
      // value would build a string from a null pointer.
      EXPECT_EQ(
          r.ToString(),
          std::string("KESTRUNE_LIVE must be \"enforce\" or \"observe\", not \"") + c.value + "\"");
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
    // Starts at the value refused rows expect, so a parser that leaves the output alone on failure
    // passes too.
    LiveEngineChoice choice = LiveEngineChoice::kAuto;
    SysResult r = ParseLiveEngineChoice(c.value, &choice);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(choice, c.choice);
    if (!c.ok) {
      EXPECT_EQ(r.error, EINVAL);
      EXPECT_EQ(r.ToString(),
                std::string("KESTRUNE_LIVE_ENGINE must be \"bpf\" or \"nfqueue\", not \"") +
                    c.value + "\"");
    }
  }
}

}  // namespace
}  // namespace kestrune
