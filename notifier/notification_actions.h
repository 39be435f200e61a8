// What a click on a notification and the "authorized" menu item do: the
// notification actions (offering to add or remove a rule for the clicked
// connection, and holding the authorization to persist it). The application
// delegate forwards both to the handler it was given; see app_delegate.h.
#ifndef KESTRUNE_NOTIFIER_NOTIFICATION_ACTIONS_H_
#define KESTRUNE_NOTIFIER_NOTIFICATION_ACTIONS_H_

#include "platform/ui/ui.h"

namespace kestrune {

class NotificationActions {
 public:
  virtual ~NotificationActions() = default;
  // userNotificationCenter:didActivateNotification: the user clicked a
  // notification of the notifier; its user info holds "app", "remoteAddr",
  // "remotePort" and "appPath". Main thread.
  virtual void didActivateNotification(const UserNotification& notification) = 0;
  // toggleAuthorizedAction: the user clicked the "authorized" item (`sender`,
  // the delegate's toggleAuthorized). Main thread.
  virtual void toggleAuthorizedAction(MenuItem* sender) = 0;
  // toggleFilteringAction: the user clicked the "Filtering on" item
  // (`sender`): filtering is to be turned the other way. Main thread.
  virtual void toggleFilteringAction(MenuItem* sender) = 0;
  // A question was answered for good: the filter may hold a new rule, which
  // goes into the file as after a click (under the authorization, asked for
  // when not held). Main thread. Nothing by default.
  virtual void persistAnsweredRule() {}
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_NOTIFICATION_ACTIONS_H_
