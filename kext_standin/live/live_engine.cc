/*
 * Turns the text of two settings into enum values by exact, case-sensitive comparison; the two
 * parsers share no state, and an unrecognised word comes back quoted in the error message.
 */
#include "kext_standin/live/live_engine.h"

#include <string.h>

namespace kestrune {

SysResult ParseLiveSetting(const char* value, LiveSetting* out) {
  // The null test must come first: both value[0] and the strcmp calls below read through the
  // pointer.
  if (value == nullptr || value[0] == '\0') {
    *out = LiveSetting::kOff;
  } else if (strcmp(value, "enforce") == 0) {
    *out = LiveSetting::kEnforce;
  } else if (strcmp(value, "observe") == 0) {
    *out = LiveSetting::kObserve;
  } else {
    return SysResult::Fail(
        EINVAL,
        std::string("KESTRUNE_LIVE must be \"enforce\" or \"observe\", not \"") + value + "\"");
  }
  return SysResult::Ok();
}

SysResult ParseLiveEngineChoice(const char* value, LiveEngineChoice* out) {
  if (value == nullptr || *value == '\0') {
    *out = LiveEngineChoice::kAuto;
  } else if (strcmp(value, "bpf") == 0) {
    *out = LiveEngineChoice::kBpf;
  } else if (strcmp(value, "nfqueue") == 0) {
    *out = LiveEngineChoice::kQueue;
  } else {
    // "queue" ends up here too, since kQueue is spelled "nfqueue" in the setting.
    return SysResult::Fail(
        EINVAL,
        std::string("KESTRUNE_LIVE_ENGINE must be \"bpf\" or \"nfqueue\", not \"") + value + "\"");
  }
  return SysResult::Ok();
}

}  // namespace kestrune
