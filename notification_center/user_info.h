// The user-info keys of a connection's notification: the notifier puts the
// connection's application, remote address, remote port and executable path
// under them, the notification center's history shows them, and a click
// hands them back to the notifier's actions.
#ifndef KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_
#define KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_

namespace kestrune {

inline constexpr char kUserInfoApp[] = "app";
inline constexpr char kUserInfoRemoteAddr[] = "remoteAddr";
inline constexpr char kUserInfoRemotePort[] = "remotePort";
inline constexpr char kUserInfoAppPath[] = "appPath";

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_
