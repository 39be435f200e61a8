#!/usr/bin/python3
# A polkit authentication agent for tests (PolkitTestBus::StartAgent).
# Registered for one process (pid, start time), it answers every
# authentication that polkitd asks of it as an administrator who typed the
# password would (it runs as root, so polkitd takes the answer without PAM),
# and writes one line per request to its log. With "silent" it answers
# none, as a dialog left open would, and logs each cancellation.
#   polkit_test_agent.py PID START_TIME LOG [silent]
import sys
from gi.repository import Gio, GLib

pid, start, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
silent = len(sys.argv) > 4 and sys.argv[4] == 'silent'
AUTHORITY = ('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
             'org.freedesktop.PolicyKit1.Authority')
XML = '''<node><interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
<method name="BeginAuthentication"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="a{ss}" direction="in"/><arg type="s" direction="in"/>
<arg type="a(sa{sv})" direction="in"/></method>
<method name="CancelAuthentication"><arg type="s" direction="in"/></method>
</interface></node>'''

bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
log = open(log_path, 'a')

def call(method, args, signature):
    return bus.call_sync(*AUTHORITY, method, GLib.Variant(signature, args), None,
                         Gio.DBusCallFlags.NONE, -1, None)

def on_call(conn, sender, path, iface, method, params, invocation):
    if method == 'BeginAuthentication':
        action, _message, _icon, _details, cookie, _identities = params.unpack()
        log.write('begin ' + action + '\n')
        log.flush()
        if silent:
            # The reply comes when the authentication ends: never, unless
            # polkitd cancels it.
            pending[cookie] = invocation
            return
        call('AuthenticationAgentResponse2',
             (0, cookie, ('unix-user', {'uid': GLib.Variant('u', 0)})), '(us(sa{sv}))')
    elif method == 'CancelAuthentication':
        (cookie,) = params.unpack()
        log.write('cancel\n')
        log.flush()
        begun = pending.pop(cookie, None)
        if begun is not None:
            begun.return_dbus_error('org.freedesktop.PolicyKit1.Error.Cancelled', 'cancelled')
    invocation.return_value(None)

pending = {}

node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object('/org/kestrune/TestAgent', node.interfaces[0], on_call, None, None)
subject = ('unix-process', {'pid': GLib.Variant('u', pid), 'start-time': GLib.Variant('t', start)})
call('RegisterAuthenticationAgent', (subject, 'C', '/org/kestrune/TestAgent'), '((sa{sv})ss)')
print('ready', flush=True)
GLib.MainLoop().run()
