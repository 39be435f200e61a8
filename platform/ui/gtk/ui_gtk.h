// The desktop front-end of the user interface, on GTK 3, one file per part:
//
//   status item        menu_gtk.h: a StatusNotifierItem
//                      (libayatana-appindicator3) whose menu is exported over
//                      D-Bus; where no StatusNotifierWatcher runs, the library
//                      falls back to an XEmbed tray icon
//   notifications      notifications_gtk.h: freedesktop desktop notifications
//                      (libnotify); the "default" action, a click on the
//                      notification, comes back as the activation with the
//                      notification's user info. Paced by the notifier's
//                      BannerQueue and kept in its NotificationHistory
//                      (notification_center/), shown in the Recent
//                      Connections window (history_window_gtk.h)
//   alerts, errors     GTK message dialogs, run modally in a nested main loop
//                      (here)
//   table windows      table_gtk.h: a GTK window with a one-column editable,
//                      sortable list and an add and a delete button
//   pane windows       pane_gtk.h
//   distributed        a D-Bus signal on the session bus (see below; here)
//   preferences        the XML property-list store of user_defaults.h
//
// The main loop is GLib's. Deliveries from other threads (notifications,
// performOnMainThread) are queued and reach the main context through idle
// sources that work in slices of a few milliseconds, so menus, dialogs and
// windows stay responsive under a flood of events.
#ifndef KESTRUNE_PLATFORM_UI_GTK_UI_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_UI_GTK_H_

#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "platform/ui/user_defaults.h"

namespace kestrune {

// The distributed notification "N" with object "O" is the session-bus signal
//   path /com/corvitan/Kestrune, interface com.corvitan.Kestrune,
//   member DistributedSignalMember(N), arguments (s name = N, s object = O)
// sent to no one in particular, so any process of the user can match it.
inline constexpr char kDistributedObjectPath[] = "/com/corvitan/Kestrune";
inline constexpr char kDistributedInterface[] = "com.corvitan.Kestrune";

// The signal's member for a notification name: the name itself when it is a
// valid D-Bus member name (letters, digits and "_", not starting with a digit,
// at most 255 bytes); otherwise every other byte becomes "_", a leading digit
// gets a "_" before it and the result is cut to 255 bytes ("_" for the empty
// name). The exact name always travels as the first argument.
std::string DistributedSignalMember(const std::string& name);

// The body sent to the notification server for `text`: valid UTF-8 (bad
// bytes become U+FFFD) and, when the server renders markup, with "<", ">",
// "&", "'" and '"' escaped, so that outside texts (process and host names,
// the arrows) show as they are.
std::string NotificationBodyText(const std::string& text, bool server_has_markup);

// The sound-name hint for an NSUserNotification sound name: the freedesktop
// sound "message-new-instant" for NSUserNotificationDefaultSoundName, the
// name itself for any other, and nothing (empty) for none.
std::string NotificationSoundName(const std::string& sound_name);

// How many entries the notification center's history of `ui` (a desktop
// back-end) holds: the notifications it has taken from its delivery queue,
// grouped. For tests and benchmarks; main thread.
long GtkNotificationHistorySize(UserInterface* ui);
// How many notifications it has taken into its history since it was made.
long GtkNotificationsTaken(UserInterface* ui);

// Opens the display (gtk_init_check with the process's arguments) and makes
// the back-end with the preferences of `domain` in the user's home. Null,
// with a message on standard error, when the display cannot be opened.
// Call once per process, on the thread that will run the main loop.
std::unique_ptr<UserInterface> CreateGtkUserInterface(const std::string& domain, int* argc,
                                                      char*** argv);

// The same with a given preferences store (owned by the result); for tests.
std::unique_ptr<UserInterface> CreateGtkUserInterfaceWithDefaults(
    std::unique_ptr<UserDefaults> defaults, int* argc, char*** argv);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_UI_GTK_H_
