/*
 * Builds the one-button alert panel from newAlert, so a back-end supplies only the alert.
 */
#include "platform/ui/ui.h"

namespace kestrune {

long UserInterface::NSRunAlertPanel(const std::string& title, const std::string& message,
                                    const std::string& default_button) {
  std::unique_ptr<Alert> alert = newAlert();
  alert->setMessageText(title);
  if (!message.empty()) alert->setInformativeText(message);
  alert->addButtonWithTitle(default_button);
  // With one button the result tells nothing, so it is dropped.
  alert->runModal();
  return NSAlertDefaultReturn;
}

}  // namespace kestrune
