#include "notifier/conf_gui_persister.h"

namespace kestrune {

ConfGuiPersister::ConfGuiPersister(UserInterface* ui, const ConfGuiServices& services)
    : ui_alerts_(ui), services_(services) {
  if (services_.alerts == nullptr) services_.alerts = &ui_alerts_;
}

void ConfGuiPersister::persistConfiguration(AuthorizationRef authorization) {
  // A new editor each time: it must load what the filter holds now, after
  // the change just made, and it is made for one use. What it loaded is
  // what the filter holds, so it is not pushed back: every set would ask
  // the authority again, for nothing.
  KestruneConfGui conf(services_);
  conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
  conf.setPrefPaneAuthRef(authorization);
  conf.writeConfigurationToFile();
}

}  // namespace kestrune
