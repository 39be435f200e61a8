#!/usr/bin/env bash
# Runs the package's maintainer scripts with the service tools replaced by
# stubs that record their calls: what a first installation, an upgrade, a
# removal and a purge do, with systemd running and without it. Nothing of
# this machine is touched: the files go under a private DPKG_ROOT, and the
# runs "with systemd" happen in a private mount namespace whose /run says
# systemd is running (they need root for it, and are skipped without).
# Usage: maintainer_scripts_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/debian
work=$(mktemp -d /tmp/kestrune-maint-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl kestrunenke; do
  printf '#!/bin/sh\necho "%s $*" >> "$KESTRUNE_TEST_LOG"\n' "$tool" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# A start of the filter that fails, when asked.
cat >> "$work/bin/deb-systemd-invoke" <<'EOS'
[ -n "${KESTRUNE_TEST_FAIL_START:-}" ] && [ "$2" = kestrunenke.service ] && exit 1
exit 0
EOS
export KESTRUNE_TEST_LOG=$work/log
export PATH=$work/bin:/usr/bin:/bin
fail=0
bad() { echo "$*"; fail=1; }

# run <script> <args...>: status, calls in $work/log, messages in $work/err
run() {
  : > "$work/log"
  sh "$scripts/$1" "${@:2}" 2> "$work/err"
}
expect_log() {  # the calls, one a line, exactly
  local want; want=$(printf '%s\n' "$@")
  [ "$(cat "$work/log")" = "$want" ] || bad "$WHAT: calls were:"$'\n'"$(cat "$work/log")"$'\n'"wanted:"$'\n'"$want"
}

# Without systemd (this system under another root): state only, and a word.
root=$work/root
mkdir -p "$root/etc/systemd/system/sockets.target.wants" "$root/var/lib/kestrune/LaunchDaemons"
export DPKG_ROOT=$root
mkdir -p "$root/usr/share/kestrune"
cp "$here/config/kestrune.conf" "$root/usr/share/kestrune/kestrune.conf"
WHAT="postinst configure, no systemd"
run postinst configure || bad "$WHAT: status $?"
# A first installation gets the first configuration; an existing one is kept.
cmp -s "$root/etc/kestrune.conf" "$here/config/kestrune.conf" || bad "$WHAT: no first configuration"
echo "ksAddApp:kept/*/*//" >> "$root/etc/kestrune.conf"
run postinst configure 1.0 >/dev/null || bad "$WHAT (upgrade): status $?"
grep -q '^ksAddApp:kept/\*/\*//$' "$root/etc/kestrune.conf" || bad "$WHAT: the configuration was replaced"
rm "$root/etc/kestrune.conf"
run postinst configure || bad "$WHAT: status $?"
expect_log "deb-systemd-helper unmask kestrunenke.service" \
           "deb-systemd-helper --quiet was-enabled kestrunenke.service" \
           "deb-systemd-helper enable kestrunenke.service" \
           "deb-systemd-helper unmask kestruned.path" \
           "deb-systemd-helper --quiet was-enabled kestruned.path" \
           "deb-systemd-helper enable kestruned.path"
grep -q "systemd is not running here" "$work/err" || bad "$WHAT: says nothing"
WHAT="prerm remove, no systemd"
run prerm remove || bad "$WHAT: status $?"
expect_log
grep -q "systemd is not running here" "$work/err" || bad "$WHAT: says nothing"
WHAT="postrm remove"
touch "$root/etc/systemd/system/sockets.target.wants/com.corvitan.Kestrune.socket" \
      "$root/etc/systemd/system/com.corvitan.Kestrune.socket" "$root/etc/kestrune.conf"
run postrm remove || bad "$WHAT: status $?"
expect_log "deb-systemd-helper mask kestrunenke.service kestruned.path"
[ -e "$root/etc/systemd/system/sockets.target.wants/com.corvitan.Kestrune.socket" ] &&
  bad "$WHAT: the helper tool's socket is still enabled"
[ -e "$root/etc/kestrune.conf" ] || bad "$WHAT: the configuration went before the purge"
WHAT="postrm purge"
run postrm purge || bad "$WHAT: status $?"
expect_log "deb-systemd-helper purge kestrunenke.service kestruned.path" \
           "deb-systemd-helper unmask kestrunenke.service kestruned.path"
for gone in /var/lib/kestrune /etc/kestrune.conf /etc/systemd/system/com.corvitan.Kestrune.socket; do
  [ -e "$root$gone" ] && bad "$WHAT: $gone is still there"
done
unset DPKG_ROOT

# With systemd running: started on a first installation, restarted on an
# upgrade, stopped on removal.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  cat > "$work/with_systemd.sh" <<EOS
set -e
mount -t tmpfs kestrune-test /run
mkdir -p /run/systemd/system
. "$work/steps.sh"
EOS
  cat > "$work/steps.sh" <<'EOS'
for step in "postinst configure" "postinst configure 0.0.9" "prerm upgrade 0.1.1" "prerm remove"; do
  echo "== $step" >> "$KESTRUNE_TEST_LOG"
  sh "$SCRIPTS/${step%% *}" ${step#* } 2>> "$KESTRUNE_TEST_LOG.err" || echo "status $?" >> "$KESTRUNE_TEST_LOG"
done
# A filter that does not start is named, with where to see why.
KESTRUNE_TEST_LOG=$KESTRUNE_TEST_LOG.fail-calls KESTRUNE_TEST_FAIL_START=1 \
  sh "$SCRIPTS/postinst" configure 2> "$KESTRUNE_TEST_LOG.fail" || echo "status $?" >> "$KESTRUNE_TEST_LOG.fail"
EOS
  : > "$work/log"
  SCRIPTS=$scripts unshare -m sh "$work/with_systemd.sh" || bad "with systemd: the runs failed"
  calls=$(grep -v 'deb-systemd-helper' "$work/log")
  want='== postinst configure
systemctl --system daemon-reload
deb-systemd-invoke start kestrunenke.service
deb-systemd-invoke start kestruned.path
== postinst configure 0.0.9
systemctl --system daemon-reload
deb-systemd-invoke restart kestrunenke.service
deb-systemd-invoke restart kestruned.path
== prerm upgrade 0.1.1
== prerm remove
deb-systemd-invoke stop kestruned.path kestruned.service com.corvitan.Kestrune.socket com.corvitan.Kestrune.service kestrunenke.service
kestrunenke --unload'
  [ "$calls" = "$want" ] || bad "with systemd: calls were:"$'\n'"$calls"$'\n'"wanted:"$'\n'"$want"
  [ -s "$work/log.err" ] && bad "with systemd: messages: $(cat "$work/log.err")"
  want_fail='kestrune: kestrunenke.service did not start; see why with: systemctl status kestrunenke.service; journalctl -u kestrunenke.service'
  [ "$(cat "$work/log.fail")" = "$want_fail" ] ||
    bad "a failed start said:"$'\n'"$(cat "$work/log.fail")"$'\n'"wanted:"$'\n'"$want_fail"
else
  echo "the runs with systemd need root and a mount namespace; skipped"
fi

[ $fail -eq 0 ] && echo "maintainer scripts ok"
exit $fail
