#!/usr/bin/env bash
# The package under a real systemd: builds the .debs, makes a Debian 12 root
# with mmdebstrap from this machine's apt sources (kept between runs in a
# cache keyed by its package list), boots it with systemd-nspawn (systemd as
# PID 1, a private network, a bpf file system of its own) from a cgroup
# folder of this test's own, installs the package and checks what an
# administrator relies on: the units active and ready before the network,
# `kestrune add` + `enable` blocking one application and not another, no
# connection of a blocked application through across a restart, an upgrade
# and a crash, kestruned listing the container's processes, journal records
# with the container's pids, and nothing pinned or running after removal
# and purge. The filter's programs sit on the container's cgroup: nothing of
# this machine's own traffic is judged.
#
# Skipped (status 77), saying why, where it cannot run: not root, no
# mmdebstrap or systemd-nspawn, no cgroup v2, no bpf file system, no mirror.
# A run that crashed leaves a cgroup folder, mounts and a work folder named
# after its pid; the next run removes them first.
#
# Usage: package_system_test.sh <build folder>
#   KESTRUNE_TEST_CACHE  where the Debian root is kept (default /var/cache/kestrune-tests)
set -uo pipefail
build=$(cd "$1" && pwd)
cache=${KESTRUNE_TEST_CACHE:-/var/cache/kestrune-tests}
prefix=kestrune-nspawn-

skip() { echo "skipped: $*"; exit 77; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }
note() { echo "-- $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (it boots a container)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn (systemd-container) is not installed"
cgroot=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
[ -n "$cgroot" ] || skip "no cgroup v2 hierarchy is mounted"
own_cgroup=$cgroot$(sed -n 's/^0:://p' /proc/self/cgroup)
[ -d "$own_cgroup" ] || skip "this process's cgroup v2 folder $own_cgroup is not there"

# --- what a crashed run left ---------------------------------------------------
cleanup_run() {  # cleanup_run <pid of the run>
  local run=$1 dir=/tmp/$prefix$1 cg=$own_cgroup/$prefix$1
  if [ -d "$cg" ]; then
    for f in $(find "$cg" -name cgroup.procs | sort -r); do
      for p in $(cat "$f"); do kill -KILL "$p" 2>/dev/null; done
    done
    for _ in $(seq 50); do
      [ -z "$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] && break
      sleep 0.1
    done
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  if [ -d "$dir" ]; then
    for m in $(awk -v d="$dir" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
      umount -l "$m" 2>/dev/null
    done
    rm -rf "$dir"
  fi
  : "$run"
}
for stale in /tmp/$prefix* "$own_cgroup"/$prefix*; do
  [ -e "$stale" ] || continue
  pid=${stale##*$prefix}
  [[ $pid =~ ^[0-9]+$ ]] || continue
  kill -0 "$pid" 2>/dev/null || cleanup_run "$pid"
done

work=/tmp/$prefix$$
cg=$own_cgroup/$prefix$$
mkdir -p "$work"
nspawn_pid=""
container_pid1=""
finish() {
  stop_container
  cleanup_run $$
}
trap finish EXIT
trap 'exit 1' INT TERM  # a timeout's signal still cleans up

# --- the packages ---------------------------------------------------------------
note "building the packages"
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"; bad "cpack failed"; exit 1; }
base_deb=$(ls "$work"/pkg/kestrune_*.deb)
[ -f "$base_deb" ] || { bad "no kestrune package was made"; exit 1; }

# --- the Debian root, cached by its package list ---------------------------------
# What the package depends on (without versions), systemd to boot, polkit
# (recommended), and the test's own tools: curl and python3.
depends=$(dpkg-deb -f "$base_deb" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g')
packages=$(printf '%s\n' $depends systemd systemd-sysv dbus polkitd curl python3 | sort -u | paste -sd, -)
sources=""
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$f" ] && grep -q 'bookworm' "$f"; then sources=$f; break; fi
done
key=$( { echo "bookworm minbase $packages"; [ -n "$sources" ] && grep -v '^#' "$sources"; } | sha256sum | cut -c1-16)
rootfs=$cache/debian-bookworm-$key
mkdir -p "$cache"
# One run makes the root; another that wants it meanwhile waits for it.
exec 9>"$cache/.lock"
flock 9
for t in "$cache"/*.tmp.*; do  # a crashed run's half-made root
  [ -e "$t" ] && ! kill -0 "${t##*.}" 2>/dev/null && rm -rf "$t"
done
if [ ! -f "$rootfs/.complete" ]; then
  note "making the Debian root $rootfs (once for this package list)"
  tmp=$rootfs.tmp.$$
  rm -rf "$rootfs" "$tmp"
  if ! mmdebstrap --quiet --variant=minbase --include="$packages" bookworm "$tmp" \
         ${sources:+"$sources"} >"$work/mmdebstrap.log" 2>&1; then
    tail -5 "$work/mmdebstrap.log"
    rm -rf "$tmp"
    skip "mmdebstrap could not make a Debian 12 root (no mirror reachable?)"
  fi
  # No login prompt on the console, nothing that waits for a network.
  chroot "$tmp" systemctl mask console-getty.service systemd-networkd-wait-online.service \
    >/dev/null 2>&1
  touch "$tmp/.complete"
  mv "$tmp" "$rootfs"
fi
flock -u 9
exec 9>&-

# The container writes to an overlay; the cached root stays as it was.
mkdir -p "$work/upper" "$work/overlay-work" "$work/root" "$work/bpffs"
mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$work/root" || skip "cannot mount an overlay file system"
mount -t bpf bpf "$work/bpffs" || skip "cannot mount a bpf file system"
mkdir -p "$work/root/root/pkg"
cp "$work"/pkg/*.deb "$work/root/root/pkg/"

# --- the container -------------------------------------------------------------
mkdir -p "$cg" || skip "cannot make a cgroup folder at $cg"
# boot [--no-bpffs]: boots the container, with a bpf file system of its own
# at /sys/fs/bpf unless told otherwise.
boot() {
  local bpffs=(--bind="$work/bpffs:/sys/fs/bpf")
  [ "${1:-}" = --no-bpffs ] && bpffs=()
  : > "$work/nspawn.log"
  (
    echo $BASHPID > "$cg/cgroup.procs" || exit 99
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    exec systemd-nspawn --quiet --keep-unit --register=no -D "$work/root" --boot \
      --private-network --machine="kst$$" \
      --capability=CAP_BPF,CAP_PERFMON --system-call-filter="bpf perf_event_open" \
      "${bpffs[@]}" </dev/null
  ) >>"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  container_pid1=""
  for _ in $(seq 300); do
    for p in $(cat "$cg"/payload/init.scope/cgroup.procs 2>/dev/null); do
      [ "$(awk '/^NSpid/ { print $NF }' /proc/"$p"/status 2>/dev/null)" = 1 ] && container_pid1=$p
    done
    [ -n "$container_pid1" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$container_pid1" ] || { cat "$work/nspawn.log"; skip "systemd-nspawn could not boot the root here"; }
  # Until its manager answers on its bus, then until it has booted.
  local state=""
  for _ in $(seq 300); do
    state=$(timeout 60 nsenter -t "$container_pid1" -a -- systemctl is-system-running --wait 2>&1)
    case $state in *"Failed to connect"*) sleep 0.1 ;; *) break ;; esac
  done
  case $state in
    running|degraded) ;;
    *) bad "the container did not boot: $state"; inside systemctl --failed --no-pager ;;
  esac
}
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$container_pid1" ] && kill -s SIGRTMIN+4 "$container_pid1" 2>/dev/null  # power off
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
  container_pid1=""
}
# inside CMD...: runs CMD in the container as a service of its systemd (so in
# its cgroup, where the filter judges), with its output and status.
inside() {
  nsenter -t "$container_pid1" -a -- systemd-run --quiet --pipe --wait --collect "$@" </dev/null
}
# inside_bg NAME CMD...: the same, left running as unit NAME.
inside_bg() {
  local name=$1; shift
  nsenter -t "$container_pid1" -a -- systemd-run --quiet --collect --unit="$name" "$@" </dev/null
}
journal() { inside journalctl --no-pager -o short-monotonic "$@"; }
wait_until() {  # wait_until <seconds> CMD...
  local t=$1; shift
  for _ in $(seq $((t * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

note "booting the container"
boot

# The test's programs inside: a listener that accepts and closes, and a
# connect loop whose name is chosen (the filter's rules name commands: the
# name a process got at exec, so the loop runs through a link to python3 of
# that name), counting what got through until a stop file appears.
cat > "$work/root/root/listener.py" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4096)
while True:
    c, _ = s.accept()
    try:
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
    c.close()
EOF
cat > "$work/root/root/connect_loop.py" <<'EOF'
import os, socket, sys
port, result, stop = int(sys.argv[2]), sys.argv[3], sys.argv[4]
tries = through = 0
while not os.path.exists(stop):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        through += 1
    except OSError:
        pass
    s.close()
    tries += 1
with open(result + ".tmp", "w") as f:
    f.write("%d %d\n" % (tries, through))
os.rename(result + ".tmp", result)
EOF
mkdir -p "$work/root/root/bin"
for name in blockme freeapp; do ln -sf /usr/bin/python3 "$work/root/root/bin/$name"; done

# --- installation ----------------------------------------------------------------
note "installing kestrune"
inside sh -c 'dpkg -i /root/pkg/kestrune_*.deb' >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; bad "the installation failed"; exit 1; }
grep -q 'Could not execute systemctl' "$work/install.log" && bad "the installation says: $(grep -m1 'Could not' "$work/install.log")"
grep -q '^kestrune:' "$work/install.log" && bad "the installation complains: $(grep '^kestrune:' "$work/install.log")"

check_running() {  # check_running <when>
  local when=$1 states
  states=$(inside systemctl is-active kestrunenke.service kestruned.path | paste -sd' ')
  [ "$states" = "active active" ] || { bad "$when: the units are $states"; journal -u kestrunenke -n 20; }
  # Type=notify: active means READY=1 came; the status line says what serves.
  local status
  status=$(inside systemctl show -P StatusText kestrunenke.service)
  [ "$status" = "serving, live mode on" ] || bad "$when: the filter's status is '$status'"
}
check_running "after installation"
inside systemctl is-enabled kestrunenke.service kestruned.path | paste -sd' ' | grep -qx 'enabled enabled' ||
  bad "the units are not enabled"

# --- rules: one application blocked, another not ----------------------------------
note "kestrune add + enable"
inside_bg kst-listener python3 /root/listener.py 8080
wait_until 10 inside python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080)).close()' ||
  bad "the listener does not answer"
inside kestrune add 'curl/*/*' || bad "kestrune add failed"
inside kestrune add 'blockme/*/*' || bad "kestrune add failed"
inside kestrune enable || bad "kestrune enable failed"
inside grep -q '^ksAddApp:curl/\*/\*//$' /etc/kestrune.conf || bad "the rule is not in /etc/kestrune.conf"
curl_pid=$(inside sh -c 'curl -s -o /dev/null --max-time 5 http://127.0.0.1:8080/ & pid=$!; wait $pid; echo "$pid $?"')
# curl's "could not connect": the filter refused the connect.
[ "${curl_pid#* }" = 7 ] || bad "curl was not refused by its rule (curl's status ${curl_pid#* })"
curl_pid=${curl_pid% *}
inside python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080)).close()' ||
  bad "python, which has no rule, was blocked"

# A user without the right: refused, nothing changed, one line (no agent).
out=$(inside -p User=nobody kestrune add 'nobody/*/*' 2>&1)
[ $? -eq 1 ] || bad "kestrune add as nobody did not fail: $out"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || bad "kestrune add as nobody said more than its result: $out"
inside kestrune rules | grep -q '^nobody/' && bad "nobody's refused rule reached the filter"

# --- no gap: restart, upgrade, crash ------------------------------------------------
loops=0
connect_loop_across() {  # connect_loop_across <what> CMD...: a blocked loop while CMD runs
  local what=$1; shift
  loops=$((loops + 1))
  inside rm -f /run/kst-stop /run/kst-result
  inside_bg "kst-loop$loops" /root/bin/blockme /root/connect_loop.py blockme 8080 /run/kst-result /run/kst-stop
  sleep 0.5
  "$@" >"$work/step.log" 2>&1 || { bad "$what failed"; cat "$work/step.log"; }
  wait_until 15 inside systemctl is-active --quiet kestrunenke.service || bad "$what: the filter is not back"
  sleep 0.5
  inside touch /run/kst-stop
  wait_until 10 inside test -s /run/kst-result || bad "$what: the connect loop gave no result"
  local result
  result=$(inside cat /run/kst-result)
  note "$what: ${result% *} connects tried, ${result#* } through"
  [ "${result#* }" = 0 ] || bad "$what: ${result#* } connections of a blocked application got through"
  [ "${result% *}" -gt 100 ] 2>/dev/null || bad "$what: the loop barely ran (${result% *} tries)"
}
# The loop gets through under a name without a rule: its zeros below are
# the filter's.
inside rm -f /run/kst-stop /run/kst-result
inside_bg kst-free /root/bin/freeapp /root/connect_loop.py freeapp 8080 /run/kst-result /run/kst-stop
sleep 0.5
inside touch /run/kst-stop
wait_until 10 inside test -s /run/kst-result
free=$(inside cat /run/kst-result)
[ "${free#* }" -gt 0 ] 2>/dev/null || bad "the connect loop gets nothing through even without a rule ($free)"
connect_loop_across "systemctl restart" inside systemctl restart kestrunenke.service
check_running "after the restart"
journal -u kestrunenke.service -o cat | grep 'bpf engine' | tail -1 | grep -q 'took over the programs' ||
  { bad "the restarted filter did not take its programs over"; journal -u kestrunenke.service -o cat | grep 'bpf engine'; }
connect_loop_across "a package upgrade" inside sh -c 'dpkg -i /root/pkg/kestrune_*.deb'
grep -q '^kestrune:' "$work/step.log" && bad "the upgrade complains: $(grep '^kestrune:' "$work/step.log")"
check_running "after the upgrade"
crash() {
  inside systemctl kill -s SIGKILL kestrunenke.service
  sleep 0.2
  wait_until 15 inside systemctl is-active --quiet kestrunenke.service
}
connect_loop_across "a crash and restart" crash
check_running "after the crash"
inside kestrune rules | grep -qx 'curl/\*/\*//' || bad "the rules did not survive the restarts"

# --- the journal: each line once, records with the container's pids -------------------
serving=$(journal -u kestrunenke.service -o cat | grep -c '^kestrunenke: serving /run/kernctl')
restarts=4  # installation, restart, upgrade, crash
[ "$serving" -eq "$restarts" ] || bad "the filter's 'serving' line is in the journal $serving times for $restarts starts"
# ... through the service's own stream, at its priority (notice).
how=$(inside journalctl --no-pager -o export -u kestrunenke.service |
      awk 'BEGIN { RS = "" } /\nMESSAGE=kestrunenke: serving / {
             p = t = ""
             n = split($0, f, "\n")
             for (i = 1; i <= n; i++) {
               if (f[i] ~ /^PRIORITY=/) p = f[i]
               if (f[i] ~ /^_TRANSPORT=/) t = f[i]
             }
             print p, t
           }' | sort -u)
[ "$how" = "PRIORITY=5 _TRANSPORT=stdout" ] || bad "the filter's lines reach the journal as: $how"
record=$(inside journalctl --no-pager -o export "KESTRUNE_PID=$curl_pid" KESTRUNE_COMM=curl)
[ -n "$record" ] || {
  bad "no connection record with curl's pid in the container ($curl_pid)"
  inside journalctl --no-pager -o export KESTRUNE_COMM=curl | grep -m2 '^KESTRUNE_PID='
}

# --- kestruned lists the container's processes --------------------------------------
note "kestruned"
inside touch /var/tmp/kestruned.run
wait_until 10 inside systemctl is-active --quiet kestruned.service ||
  { bad "kestruned did not start"; journal _SYSTEMD_UNIT=kestruned.service -n 3; }
inside_bg kst-sleeper sleep 300
sleeper=$(inside systemctl show -P MainPID kst-sleeper.service)
listed() { inside kestrune processes | awk -F '\t' -v p="$1" '$1 == p && $2 == "sleep" { f=1 } END { exit !f }'; }
wait_until 10 listed "$sleeper" || {
  bad "the filter's process list lacks the container's sleep (pid $sleeper)"
  journal _SYSTEMD_UNIT=kestruned.service -n 3
}

# --- up before the network: a boot with the package installed -----------------------
note "rebooting"
stop_container
boot
check_running "after a reboot"
ready=$(inside systemctl show -P ActiveEnterTimestampMonotonic kestrunenke.service)
net=$(inside systemctl show -P ActiveEnterTimestampMonotonic network-pre.target)
if [ "${ready:-0}" -eq 0 ] || [ "${net:-0}" -eq 0 ] || [ "$ready" -gt "$net" ]; then
  bad "the filter was not ready before network-pre.target (ready at $ready, network-pre at $net)"
fi
inside kestrune rules | grep -qx 'curl/\*/\*//' || bad "the rules did not come back at boot"
cycles=$(journal -b | grep -i 'ordering cycle' || true)
[ -z "$cycles" ] || bad "the boot found an ordering cycle: $cycles"

# --- removal and purge -----------------------------------------------------------------
note "removing and purging"
inside systemctl stop kst-listener.service kst-sleeper.service 2>/dev/null
inside dpkg -r kestrune >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; bad "the removal failed"; }
grep -q '^kestrune' "$work/remove.log" && bad "the removal complains: $(grep '^kestrune' "$work/remove.log")"
left=$(inside sh -c 'grep -lxE "kestrunenke|kestruned|KSHelperTool" /proc/[0-9]*/comm 2>/dev/null || true')
[ -z "$left" ] || bad "still running after removal: $left"
# (maps.debug and progs.debug are the kernel's own, in every bpf file system.)
pins=$(ls -A "$work/bpffs" | grep -vxE 'maps.debug|progs.debug')
[ -z "$pins" ] || bad "still pinned after removal: $pins"
attached=$(bpftool cgroup show "$cg/payload" 2>/dev/null | grep -c '^[0-9]' || true)
[ "$attached" -eq 0 ] || bad "programs still attached to the container's cgroup after removal"
inside_bg kst-listener python3 /root/listener.py 8080
wait_until 10 inside curl -s -o /dev/null --max-time 5 http://127.0.0.1:8080/ || bad "curl is still blocked after removal"
inside dpkg -P kestrune >>"$work/remove.log" 2>&1 || { cat "$work/remove.log"; bad "the purge failed"; }
inside test -e /etc/kestrune.conf && bad "/etc/kestrune.conf is left after the purge"
units=$(inside sh -c 'ls /etc/systemd/system/*.wants 2>/dev/null | grep -i kestrune || true')
[ -z "$units" ] || bad "units left enabled after the purge: $units"

# --- an installation where the filter cannot work: said, and where to look ----------------
note "installing without a bpf file system"
stop_container
boot --no-bpffs
inside sh -c 'dpkg -i /root/pkg/kestrune_*.deb' >"$work/install.log" 2>&1
grep -qx 'kestrune: kestrunenke.service did not start; see why with: systemctl status kestrunenke.service; journalctl -u kestrunenke.service' \
  "$work/install.log" || { bad "a failed start at installation is not named:"; cat "$work/install.log"; }
grep -q 'Could not execute systemctl' "$work/install.log" && bad "the installation says: Could not execute systemctl"
why=$(journal -u kestrunenke.service -o cat)
grep -q 'the bpf engine cannot start: no bpf file system at /sys/fs/bpf' <<<"$why" ||
  { bad "the filter's log does not say why it cannot start:"; echo "$why" | tail -5; }

[ $fail -eq 0 ] && echo "package system test ok"
exit $fail
