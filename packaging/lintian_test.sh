#!/usr/bin/env bash
# Builds the Debian packages (kestrune, kestrune-desktop) and checks them with lintian: no error and no
# warning may remain (the informational tags that do are explained in
# docs/packaging.md). Skipped (status 77) when lintian is not installed.
# Usage: lintian_test.sh <build folder>
set -uo pipefail
build=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed; skipped"
  exit 77
fi
out=$(mktemp -d /tmp/kestrune-lintian-XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null) || { echo "cpack failed"; exit 1; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "expected two packages, got: ${debs[*]}"; exit 1; }
# Root gets a notice that is no finding.
lintian --info --display-info --fail-on error,warning "${debs[@]}" 2>&1 | grep -v '^running with root privileges'
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "lintian: no error, no warning"
exit "$status"
