#include "kext_standin/live/live_engine.h"

#include <string.h>

namespace kestrune {

bool ParseLiveSetting(const char* value, LiveSetting* out, std::string* error) {
  if (value == nullptr || value[0] == '\0') {
    *out = LiveSetting::kOff;
    return true;
  }
  if (strcmp(value, "enforce") == 0) {
    *out = LiveSetting::kEnforce;
    return true;
  }
  if (strcmp(value, "observe") == 0) {
    *out = LiveSetting::kObserve;
    return true;
  }
  *error = std::string("KESTRUNE_LIVE must be \"enforce\" or \"observe\", not \"") + value + "\"";
  return false;
}

bool ParseLiveEngineChoice(const char* value, LiveEngineChoice* out, std::string* error) {
  if (value == nullptr || *value == '\0') {
    *out = LiveEngineChoice::kAuto;
  } else if (strcmp(value, "bpf") == 0) {
    *out = LiveEngineChoice::kBpf;
  } else if (strcmp(value, "nfqueue") == 0) {
    *out = LiveEngineChoice::kQueue;
  } else {
    *error = std::string("KESTRUNE_LIVE_ENGINE must be \"bpf\" or \"nfqueue\", not \"") + value +
             "\"";
    return false;
  }
  return true;
}

}  // namespace kestrune
