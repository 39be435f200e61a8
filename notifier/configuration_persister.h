// How a notification action makes its change in the filter last: the whole
// configuration is read back from the filter and written both into the
// filter and into /etc/kestrune.conf through the privileged helper tool.
// The application's persister does that with a fresh configuration editor
// per change (conf_gui_persister.h); FakeConfigurationPersister
// (configuration_persister_fake.h) records the calls for tests.
#ifndef KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_H_
#define KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_H_

#include "platform/auth/authorization.h"

namespace kestrune {

class ConfigurationPersister {
 public:
  virtual ~ConfigurationPersister() = default;
  // Rewrites the configuration (filter and file) under `authorization`
  // (borrowed; the caller keeps it valid during the call and frees it). Its
  // failures are reported to the user and the log by the persister itself;
  // the caller learns nothing. Main thread; blocks while the helper tool is
  // asked (and during an authorization dialog or a repair).
  virtual void persistConfiguration(AuthorizationRef authorization) = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_CONFIGURATION_PERSISTER_H_
