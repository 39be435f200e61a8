#!/usr/bin/env bash
# Installs the build into a staging folder and checks the layout that the
# programs, the service manager, polkit and the desktop rely on; then builds
# the Debian package and checks that dpkg-deb lists the same files.
# Usage: layout_test.sh <build folder> [--no-package]
set -euo pipefail
build=$1
stage=$(mktemp -d /tmp/kestrune-stage-XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null

fail=0
expect() {  # expect <mode> <path>
  local mode=$1 path=$2
  if [ ! -e "$stage/root$path" ]; then
    echo "missing: $path"; fail=1; return
  fi
  local got
  got=$(stat -c %a "$stage/root$path")
  if [ "$got" != "$mode" ]; then echo "mode of $path is $got, not $mode"; fail=1; fi
}
pane=/usr/lib/kestrune/Kestrune.prefPane/Contents
expect 755 /usr/bin/KestruneNotify
expect 755 /usr/bin/KestrunePrefs
expect 755 /usr/bin/kestrune
expect 755 /usr/sbin/kestruned
expect 755 /usr/sbin/kestrunenke
expect 755 $pane/MacOS/KSHelperTool
expect 755 $pane/MacOS/KSInstallTool
expect 644 $pane/Info.plist
expect 644 /lib/systemd/system/kestrunenke.service
expect 644 /lib/systemd/system/kestruned.service
expect 644 /lib/systemd/system/kestruned.path
expect 644 /usr/share/polkit-1/actions/com.corvitan.kestrune.policy
expect 644 /usr/share/applications/KestruneNotify.desktop
expect 644 /usr/share/applications/KestrunePrefs.desktop
expect 644 /etc/xdg/autostart/KestruneNotify.desktop
expect 644 /usr/share/kestrune/kestrune.conf
grep -qx 'ksEnabled:1' "$stage/root/usr/share/kestrune/kestrune.conf" ||
  { echo "the first configuration does not filter"; fail=1; }
grep -q '^Categories=Settings;' "$stage/root/usr/share/applications/KestrunePrefs.desktop" ||
  { echo "KestrunePrefs.desktop is not in the settings menu"; fail=1; }
grep -q '<string>com.corvitan.Kestrune</string>' "$stage/root$pane/Info.plist" ||
  { echo "Info.plist lacks the bundle identifier"; fail=1; }
grep -q 'PathExists=/var/tmp/kestruned.run' "$stage/root/lib/systemd/system/kestruned.path" ||
  { echo "kestruned.path does not watch the run file"; fail=1; }
grep -q '<action id="system.preferences.security">' \
  "$stage/root/usr/share/polkit-1/actions/com.corvitan.kestrune.policy" ||
  { echo "the polkit policy lacks the right"; fail=1; }
# Nothing at the top level that the FHS does not name.
for top in "$stage"/root/*; do
  case $(basename "$top") in
    usr|etc|lib|var) ;;
    *) echo "non-standard top-level folder: /$(basename "$top")"; fail=1 ;;
  esac
done
for page in man8/kestrune.8 man8/kestrunenke.8 man8/kestruned.8 man1/KestruneNotify.1 man1/KestrunePrefs.1; do
  expect 644 /usr/share/man/$page.gz
done
for icon in "${KESTRUNE_EXPECT_ICONS[@]:-}"; do
  [ -z "$icon" ] || expect 644 "$icon"
done

if [ "${2:-}" != "--no-package" ]; then
  (cd "$build" && cpack -G DEB -B "$stage/pkg" >/dev/null)
  base=$(ls "$stage"/pkg/kestrune_*.deb)
  desktop=$(ls "$stage"/pkg/kestrune-desktop_*.deb)
  # A headless server installs the first package alone: the filter, the
  # daemon, the helper and install tools, the command line, the services.
  listing=$(dpkg-deb -c "$base")
  for path in ./usr/sbin/kestruned ./usr/sbin/kestrunenke ./usr/bin/kestrune \
              .$pane/MacOS/KSHelperTool .$pane/MacOS/KSInstallTool .$pane/Info.plist \
              ./lib/systemd/system/kestrunenke.service ./lib/systemd/system/kestruned.path \
              ./usr/share/polkit-1/actions/com.corvitan.kestrune.policy \
              ./usr/share/doc/kestrune/copyright ./usr/share/doc/kestrune/changelog.gz \
              ./usr/share/man/man8/kestrune.8.gz ./usr/share/man/man8/kestrunenke.8.gz \
              ./usr/share/kestrune/kestrune.conf; do
    grep -q " $path\$" <<<"$listing" || { echo "kestrune lacks $path"; fail=1; }
  done
  for path in ./usr/bin/KestruneNotify ./usr/bin/KestrunePrefs ./etc/xdg/autostart/KestruneNotify.desktop; do
    grep -q " $path\$" <<<"$listing" && { echo "kestrune holds the desktop's $path"; fail=1; }
  done
  listing=$(dpkg-deb -c "$desktop")
  for path in ./usr/bin/KestruneNotify ./usr/bin/KestrunePrefs \
              ./usr/share/applications/KestruneNotify.desktop \
              ./usr/share/applications/KestrunePrefs.desktop \
              ./etc/xdg/autostart/KestruneNotify.desktop \
              ./usr/share/doc/kestrune-desktop/copyright ./usr/share/man/man1/KestruneNotify.1.gz; do
    grep -q " $path\$" <<<"$listing" || { echo "kestrune-desktop lacks $path"; fail=1; }
  done
  # Stripped programs.
  unpacked="$stage/unpacked"
  dpkg-deb -x "$base" "$unpacked"
  dpkg-deb -x "$desktop" "$unpacked"
  for prog in usr/sbin/kestrunenke usr/sbin/kestruned usr/bin/kestrune usr/bin/KestruneNotify; do
    if readelf -S "$unpacked/$prog" | grep -q '\.debug_info'; then
      echo "$prog is not stripped"; fail=1
    fi
  done
  dpkg-deb -e "$base" "$stage/control"
  dpkg-deb -e "$desktop" "$stage/control-desktop"
  grep -qx /etc/xdg/autostart/KestruneNotify.desktop "$stage/control-desktop/conffiles" ||
    { echo "the autostart entry is no conffile"; fail=1; }
  grep -q '^Recommends: .*polkitd, pkexec' "$stage/control/control" ||
    { echo "kestrune does not recommend polkit"; fail=1; }
  for script in postinst prerm postrm; do
    [ -x "$stage/control/$script" ] || { echo "kestrune lacks its $script"; fail=1; }
  done
  # No desktop library in the first package's dependencies; the second
  # depends on the first of the same version.
  if grep -E '^Depends:.*(gtk|gdk|notify|appindicator|X11)' "$stage/control/control"; then
    echo "kestrune depends on a desktop library"; fail=1
  fi
  version=$(sed -n 's/^Version: //p' "$stage/control/control")
  grep -q "^Depends: .*kestrune (= $version)" "$stage/control-desktop/control" ||
    { echo "kestrune-desktop does not depend on kestrune (= $version)"; fail=1; }
  grep -q 'KESTRUNE_LIVE=enforce KESTRUNE_LIVE_ENGINE=bpf' "$unpacked/lib/systemd/system/kestrunenke.service" ||
    { echo "the installed filter does not enforce with the BPF engine"; fail=1; }
  grep -qx 'WantedBy=paths.target' "$unpacked/lib/systemd/system/kestruned.path" ||
    { echo "kestruned.path is not wanted by paths.target"; fail=1; }
  echo "packages: $(basename "$base") $(basename "$desktop")"
fi
[ $fail -eq 0 ] && echo "layout ok"
exit $fail
