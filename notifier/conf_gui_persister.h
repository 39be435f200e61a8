// The application's ConfigurationPersister: a fresh configuration editor
// (KestruneConfGui) per change. It loads the whole configuration from the
// filter, renders the file after checking the rule count and asks the
// privileged helper tool to write it, repairing the helper tool's
// installation once when it cannot be reached. It sets nothing in the
// filter: the change was made there already, and what it loaded is what the
// filter holds. The editor reports its own failures (its "Error" alert, the
// log); nothing of them comes back here.
#ifndef KESTRUNE_NOTIFIER_CONF_GUI_PERSISTER_H_
#define KESTRUNE_NOTIFIER_CONF_GUI_PERSISTER_H_

#include "config_editor/conf_gui_ui.h"
#include "config_editor/kestrune_conf_gui.h"
#include "notifier/configuration_persister.h"
#include "platform/ui/ui.h"

namespace kestrune {

class ConfGuiPersister : public ConfigurationPersister {
 public:
  // `services` go to every editor (null members: the real services); with
  // `services.alerts` null the editor's alert shows on `ui`. All borrowed;
  // each must outlive the persister.
  explicit ConfGuiPersister(UserInterface* ui, const ConfGuiServices& services = {});

  // Creates an editor (which loads from the filter), gives it the bundle
  // identifier "com.corvitan.Kestrune" and `authorization`, has it write the
  // file (writeConfigurationToFile) and destroys it. `authorization` must
  // not be null (the editor asserts it when the file is written). Main
  // thread.
  void persistConfiguration(AuthorizationRef authorization) override;

 private:
  UserInterfaceConfGuiAlerts ui_alerts_;
  ConfGuiServices services_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_CONF_GUI_PERSISTER_H_
