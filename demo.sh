#!/usr/bin/env bash
# Starts the whole Kestrune system on this machine under a private root
# prefix in the checkout (demo-root/): the stand-in filter with its demo
# connections (and, as root, live interception in observe mode), kestruned
# (as root), and KestruneNotify (the desktop front-end when a display is set,
# the console front-end otherwise). The helper tool is not installed up front:
# the first rule you add makes the notifier repair its installation through
# the install tool, as a user would see it happen. Nothing of the machine's
# own /etc or /var is touched. Ctrl-C (or SIGTERM) stops everything.
set -euo pipefail
cd "$(dirname "$0")"
here=$PWD

./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target KestruneNotify KestrunePrefs kestrunenke kestrune kestruned \
  KSHelperTool KSInstallTool kestrune-launchd >/dev/null

root="$here/demo-root"
# UNIX socket paths are limited to 103 characters: with a long checkout path,
# reach the prefix through a short link instead.
if [ $(( ${#root} + 48 )) -gt 103 ]; then
  link="/tmp/kestrune-demo-$(id -u)"
  ln -sfn "$root" "$link"
  root="$link"
fi
export KESTRUNE_ROOT="$root"
mkdir -p "$root"/etc "$root"/run "$root"/var/tmp "$root"/home

pids=()
live=""
cleanup() {
  trap - INT TERM EXIT
  echo "demo: stopping"
  # Newest first, so the daemon clears the filter's process list while the
  # filter still answers.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # A stopped filter leaves its BPF programs judging (a restart opens no
  # gap); the demo leaves nothing attached.
  if [ -n "$live" ]; then build/kext_standin/kestrunenke --unload >/dev/null || true; fi
  # The supervisor of the helper tool runs detached; its pid file names it.
  for f in "$root"/run/kestrune-launchd/*.pid; do
    [ -s "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.3
  rm -f "$root"/run/kestrune-launchd/*.pid "$root"/run/kestrune-launchd/*.lock \
        "$root"/run/*.socket \
        "$root"/run/kestruned.pid "$root"/var/tmp/kestruned.run
  echo "demo: stopped; the configuration file is $root/etc/kestrune.conf"
}
trap cleanup INT TERM EXIT

# A previous run that was killed may have left its supervisor behind.
for f in "$root"/run/kestrune-launchd/*.pid; do
  [ -s "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null || true
done

# The preference-pane bundle that carries the helper tool and the install tool.
pane="$root/usr/lib/kestrune/Kestrune.prefPane/Contents"
mkdir -p "$pane/MacOS"
cp packaging/bundle/Info.plist "$pane/Info.plist"
cp build/helper_tool/KSHelperTool build/install_tool/KSInstallTool "$pane/MacOS/"

# The first configuration, as the package's: filtering on in list mode with
# no rule, so nothing is blocked until a rule says so.
[ -e "$root/etc/kestrune.conf" ] || cp packaging/config/kestrune.conf "$root/etc/kestrune.conf"

# Live interception needs root; KESTRUNE_LIVE set beforehand (even empty) wins.
live=""
if [ "$(id -u)" -eq 0 ]; then live="observe"; fi
live=${KESTRUNE_LIVE-$live}
echo "demo: starting the filter stand-in under $root"
KESTRUNE_DEMO=1 KESTRUNE_LIVE="$live" build/kext_standin/kestrunenke &
pids+=($!)
for _ in $(seq 100); do
  [ -S "$root/run/kernctl/com.corvitan.kext.kestrunenke" ] && break
  sleep 0.05
done
# The stand-in has loaded $root/etc/kestrune.conf itself, before listening.

if [ "$(id -u)" -eq 0 ]; then
  echo "demo: starting kestruned"
  build/daemon/kestruned &
  pids+=($!)
else
  echo "demo: kestruned needs root; not started (the digest check then has no process list)"
fi

# The notifier's preferences and ignore list live under HOME; keep them in
# the prefix too. A desktop session still needs its X authority file.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-/nonexistent}/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$root/home"
# The notifier's "Kestrune Preferences…" finds the pane through PATH.
export PATH="$here/build/prefs:$PATH"
echo "demo: the preference pane: KESTRUNE_ROOT=$root HOME=$root/home build/prefs/KestrunePrefs"
echo "demo: starting KestruneNotify (type 'click N' on a notification line to act on it, 'quit' to end)"
build/notifier/KestruneNotify || true
