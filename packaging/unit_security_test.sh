#!/usr/bin/env bash
# Scores each unit file with `systemd-analyze security --offline=true` and
# fails when one is exposed more than the limit (3.5 of 10). Prints every
# point that remains, for the record. Skipped (status 77) when this
# systemd-analyze cannot judge unit files offline.
# Usage: unit_security_test.sh <limit> <unit file>...
set -uo pipefail
limit=$1; shift
if ! command -v systemd-analyze >/dev/null || ! systemd-analyze --help 2>/dev/null | grep -q -- '--offline'; then
  echo "systemd-analyze cannot score unit files offline here; skipped"
  exit 77
fi
fail=0
for unit in "$@"; do
  out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  if [ -z "$score" ]; then
    echo "$unit: no score"; echo "$out"; fail=1; continue
  fi
  echo "$(basename "$unit"): $score"
  grep '^✗' <<<"$out" | sed 's/  */ /g'
  if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
    echo "$(basename "$unit"): exposure $score is above $limit"; fail=1
  fi
done
exit $fail
