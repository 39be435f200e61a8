#!/usr/bin/env bash
# Every installed program answers --help (usage on standard output, one line
# per option and environment variable it reads, status 0) and --version
# (status 0) without starting: under a private root nothing is created, and
# no display or filter is needed. An unknown option gives the usage on
# standard error and status 2.
# Usage: program_options_test.sh <build folder>
set -uo pipefail
build=$1
root=$(mktemp -d /tmp/kestrune-options-XXXXXX)
out=$(mktemp /tmp/kestrune-options-out-XXXXXX)
err=$(mktemp /tmp/kestrune-options-err-XXXXXX)
trap 'rm -rf "$root" "$out" "$err"' EXIT
export KESTRUNE_ROOT=$root
unset DISPLAY WAYLAND_DISPLAY
export KESTRUNE_UI=console
version=$(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")

fail=0
bad() { echo "$*"; fail=1; }

# program path, then the environment variables its --help must name
check() {
  local path=$1; shift
  local name; name=$(basename "$path")
  local st
  timeout 10 "$path" --help >"$out" 2>"$err" </dev/null; st=$?
  [ $st -eq 0 ] || bad "$name --help: status $st"
  grep -q "^usage: $name" "$out" || bad "$name --help: no usage line"
  [ -s "$err" ] && bad "$name --help wrote to standard error: $(head -1 "$err")"
  for word in --help --version "$@"; do
    grep -q "^  $word " "$out" || bad "$name --help: no line for $word"
  done
  timeout 10 "$path" --version >"$out" 2>"$err" </dev/null; st=$?
  [ $st -eq 0 ] || bad "$name --version: status $st"
  [ "$(cat "$out")" = "$name (Kestrune) $version" ] || bad "$name --version: $(cat "$out")"
  timeout 10 "$path" --no-such-option >"$out" 2>"$err" </dev/null; st=$?
  [ $st -eq 2 ] || bad "$name --no-such-option: status $st"
  grep -q "^usage: $name" "$err" || bad "$name --no-such-option: no usage on standard error"
  [ -s "$out" ] && bad "$name --no-such-option wrote to standard output: $(head -1 "$out")"
  if [ -n "$(ls -A "$root")" ]; then
    bad "$name started: it created $(cd "$root" && find . -mindepth 1 | head -3 | tr '\n' ' ')"
    rm -rf "${root:?}"/*
  fi
}

check "$build/kext_standin/kestrunenke" KESTRUNE_ROOT KESTRUNE_LIVE KESTRUNE_LIVE_ENGINE \
      KESTRUNE_LIVE_CGROUP KESTRUNE_LIVE_OWNER_MS KESTRUNE_DEMO NOTIFY_SOCKET --unload
check "$build/admin/kestrune" KESTRUNE_ROOT -c
check "$build/daemon/kestruned" KESTRUNE_ROOT
check "$build/notifier/KestruneNotify" KESTRUNE_UI KESTRUNE_ROOT HOME PHLogInteractions
check "$build/helper_tool/KSHelperTool" KESTRUNE_ROOT LISTEN_PID LISTEN_FDS PHWaitForDebugger
check "$build/install_tool/KSInstallTool" KESTRUNE_ROOT KESTRUNE_SERVICE_MANAGER
check "$build/install_tool/kestrune-launchd" KESTRUNE_ROOT
# The preferences program, where it is built.
if [ -x "$build/prefs/KestrunePrefs" ]; then check "$build/prefs/KestrunePrefs" KESTRUNE_UI KESTRUNE_ROOT XDG_RUNTIME_DIR; fi

# Programs without arguments refuse any, not just options (kestrunenke takes
# --unload alone).
for path in "$build/daemon/kestruned" "$build/helper_tool/KSHelperTool" \
            "$build/kext_standin/kestrunenke"; do
  timeout 10 "$path" extra >/dev/null 2>&1 </dev/null; st=$?
  [ $st -eq 2 ] || bad "$(basename "$path") extra: status $st"
done
timeout 10 "$build/kext_standin/kestrunenke" --unload extra >/dev/null 2>&1 </dev/null; st=$?
[ $st -eq 2 ] || bad "kestrunenke --unload extra: status $st"

[ $fail -eq 0 ] && echo "program options ok"
exit $fail
