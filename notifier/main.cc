// KestruneNotify: the user's status-bar application that reports the
// filter's connection events. KESTRUNE_UI chooses the front-end.
#include <memory>

#include "notifier/conf_gui_persister.h"
#include "notifier/ignore_list.h"
#include "notifier/main_interface.h"
#include "notifier/notify_actions.h"
#include "platform/auth/authorization.h"
#include "platform/ui/ui.h"

int main(int argc, char** argv) {
  return kestrune::NSApplicationMain(
      argc, argv, kestrune::kNotifyDomain, [](kestrune::UserInterface* ui) {
        kestrune::NotifierServices services;
        // A click's change is persisted by a fresh configuration editor on
        // the same filter channel, under the process's authorization.
        kestrune::KernelControl* control = services.control;
        services.make_actions = [ui, control](kestrune::KestruneNotifyAppDelegate* delegate)
            -> std::unique_ptr<kestrune::NotificationActions> {
          kestrune::ConfGuiServices editor;
          editor.control = control;
          return std::make_unique<kestrune::KestruneNotifyActions>(
              delegate, kestrune::DefaultAuthorization(),
              std::make_unique<kestrune::ConfGuiPersister>(ui, editor));
        };
        return kestrune::LoadKestruneNotifyInterface(ui, services);
      });
}
