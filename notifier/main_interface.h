// The notifier's main interface: what a macOS application's main interface
// file holds, built in code. It makes the application delegate, the status
// menu with its items (allowed, blocked, resolve host names, authorized, the
// ignore list, the preference pane, quit, in this order), the ignore-list object with its window,
// and connects outlets and actions.
#ifndef KESTRUNE_NOTIFIER_MAIN_INTERFACE_H_
#define KESTRUNE_NOTIFIER_MAIN_INTERFACE_H_

#include <functional>
#include <memory>

#include "notifier/app_delegate.h"
#include "notifier/ignore_list.h"
#include "notifier/notification_actions.h"
#include "platform/kernctl/kernctl.h"
#include "platform/process/child_process.h"
#include "platform/process/event_lookups.h"
#include "platform/ui/ui.h"
#include "platform/ui/user_files.h"

namespace kestrune {

// The services the notifier runs on; the defaults are the real ones.
struct NotifierServices {
  KernelControl* control = DefaultKernelControl();
  EventLookups* lookups = DefaultEventLookups();
  UserFiles* files = DefaultUserFiles();
  // Starts the preference pane from the menu.
  ChildProcesses* children = DefaultChildProcesses();
  // Makes the handler of the notification actions for the delegate; none
  // when empty.
  std::function<std::unique_ptr<NotificationActions>(KestruneNotifyAppDelegate*)> make_actions;
};

class KestruneNotifyInterface : public MainInterface {
 public:
  ApplicationDelegate* delegate() override { return delegate_.get(); }
  KestruneNotifyAppDelegate* app_delegate() { return delegate_.get(); }
  KestruneNotifyIgnoreList* ignore_list() { return ignore_list_.get(); }
  NotificationActions* actions() { return actions_.get(); }

 private:
  friend std::unique_ptr<KestruneNotifyInterface> LoadKestruneNotifyInterface(
      UserInterface* ui, const NotifierServices& services);
  std::unique_ptr<KestruneNotifyIgnoreList> ignore_list_;
  std::unique_ptr<KestruneNotifyAppDelegate> delegate_;
  std::unique_ptr<NotificationActions> actions_;
};

// Builds the main interface on `ui` (borrowed; must outlive the result).
// The ignore list reads its file here, as at launch.
std::unique_ptr<KestruneNotifyInterface> LoadKestruneNotifyInterface(
    UserInterface* ui, const NotifierServices& services = NotifierServices());

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_MAIN_INTERFACE_H_
