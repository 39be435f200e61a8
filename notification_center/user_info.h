// The user-info keys of a connection's notification: the notifier puts the
// connection's application, remote address, remote port, executable path,
// process id and local port under them, and what its text shows of the connection (the host name in
// place of the address, the verdict); the notification center's history and
// banners show them, and a click hands them back to the notifier's actions.
// Nothing is read back out of the notification's text.
#ifndef KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_
#define KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_

namespace kestrune {

inline constexpr char kUserInfoApp[] = "app";
inline constexpr char kUserInfoRemoteAddr[] = "remoteAddr";
inline constexpr char kUserInfoRemotePort[] = "remotePort";
inline constexpr char kUserInfoAppPath[] = "appPath";
// The host name the text shows in place of the address; empty when it shows
// the address.
inline constexpr char kUserInfoHostName[] = "hostName";
// "1" for a blocked connection, "0" for an allowed one.
inline constexpr char kUserInfoBlocked[] = "blocked";
// The connecting (or listening) process's id, in decimal; absent when the
// filter could not name it.
inline constexpr char kUserInfoPid[] = "pid";
// The connection's local port, in decimal: for an incoming one the port it
// came to, which a rule for it names; absent without a local endpoint.
inline constexpr char kUserInfoLocalPort[] = "localPort";
// "TCP" or "UDP"; absent when the filter did not say.
inline constexpr char kUserInfoProtocol[] = "protocol";
// "in" for an incoming connection, "out" for an outgoing one.
inline constexpr char kUserInfoDirection[] = "direction";
// The entry of the filter's application list that decided the connection,
// as the filter reported it: its place in the list (0 the first) when the
// event was sent; empty when no entry did (see kext_client/records.h).
inline constexpr char kUserInfoRule[] = "rule";

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFICATION_CENTER_USER_INFO_H_
