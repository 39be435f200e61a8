// A ConfigurationPersister for tests that records its calls.
#ifndef KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_FAKE_H_
#define KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_FAKE_H_

#include <functional>
#include <vector>

#include "notifier/configuration_persister.h"

namespace kestrune {

// Records each call's authorization. Not thread-safe (main thread only).
class FakeConfigurationPersister : public ConfigurationPersister {
 public:
  void persistConfiguration(AuthorizationRef authorization) override {
    calls.push_back(authorization);
    if (on_persist) on_persist();
  }
  std::vector<AuthorizationRef> calls;
  // Runs inside each call (a test's probe of the state at that moment).
  std::function<void()> on_persist;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_FAKE_H_
