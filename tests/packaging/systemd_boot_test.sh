#!/usr/bin/env bash
# The amd64 package under a real systemd: boots systemd as PID 1 in a container
# (an overlay of this machine's / on a tmpfs, so the machine itself is left as
# it was), installs the package there with a pty pair as its radio port and a
# private MariaDB, and checks the unit's start through Type=notify, its
# sandbox (port, own directory, database, device filter), `havrolincom status`,
# the watchdog and Restart= restarts, a clean stop and the purge.
#   tests/packaging/systemd_boot_test.sh [package.deb]
# Without an argument the package is built with scripts/package.sh. Needs
# root and systemd-nspawn (Debian's systemd-container); a machine where the
# container cannot boot gets a SKIP line and exit status 0.
set -uo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)

passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {
  local what=$1
  shift
  if "$@"; then ok; else bad "$what"; fi
}
skip_all() {
  echo "SKIP: systemd boot test: $*"
  exit 0
}
finish() {
  echo "systemd boot: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}

[[ $(id -u) -eq 0 ]] || skip_all "needs root"
command -v systemd-nspawn >/dev/null || skip_all "systemd-nspawn is missing (Debian package systemd-container)"
[[ -x /lib/systemd/systemd ]] || skip_all "systemd is not installed"
command -v socat >/dev/null || skip_all "socat is missing (it makes the radio port)"
command -v mariadbd >/dev/null || skip_all "mariadb-server is missing (the container has no network to install it)"
[[ -d /sys/fs/cgroup/unified || "$(stat -fc %T /sys/fs/cgroup)" == cgroup2fs ]] ||
  skip_all "no cgroup v2 hierarchy: the unit's device filter needs one"

work=$(mktemp -d /tmp/havboot.XXXXXX)
chmod 755 "$work"
root=$work/root
cgroups=()
nspawn_pid=
leader=

# Whatever happens: the container powered off (or killed), its mounts and
# cgroups gone, the work directory removed.
cleanup() {
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && umount -l "$root"
  mountpoint -q "$work/t" && umount -l "$work/t"
  local cg
  for cg in "${cgroups[@]}"; do
    [[ -d "$cg" ]] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the package and the simulator --------------------------------------------
deb=${1:-}
if [[ -z "$deb" ]]; then
  echo "== building the package"
  if ! HAV_PKG_NO_DEPS=1 HAV_PKG_OUT=$work/deb HAV_PKG_VERSION=0.1 bash scripts/package.sh amd64 >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    bad "scripts/package.sh amd64"
    finish
  fi
  deb=$work/deb/havrolincom_0.1_amd64.deb
fi
if [[ ! -x build/tools/havsim ]]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j"$(nproc)" --target havsim >"$work/sim.log" 2>&1 ||
    { cat "$work/sim.log"; bad "build havsim"; finish; }
fi

# --- the container ---------------------------------------------------------------
echo "== booting systemd in a container"
mkdir -p "$work/t" "$root"
mount -t tmpfs -o size=2G,mode=0755 havboot "$work/t" || skip_all "cannot mount a tmpfs"
mkdir "$work/t/upper" "$work/t/work"
mount -t overlay havboot -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/work" "$root" ||
  skip_all "cannot mount an overlay of /"
# Its own machine id; the distribution's servers stay off (the test starts a
# private database); and no maintainer script starts the service before the
# test has written its configuration.
systemd-id128 new >"$root/etc/machine-id"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
for u in mariadb mosquitto prometheus postgresql e2scrub_reap; do
  [[ -e "$root/lib/systemd/system/$u.service" ]] && ln -sf /dev/null "$root/etc/systemd/system/$u.service"
done
mkdir -p "$root/root/havboot"
cp "$deb" "$root/root/havboot/havrolincom.deb"
cp build/tools/havsim "$root/root/havboot/havsim"

# The container's systemd runs in a cgroup of its own (cgroup v2 for the
# unit's device filter); without CAP_BPF and the bpf() call it would apply no
# device filter at all, silently. A passive console fills and blocks the
# shutdown: the console is read into a file.
name=havboot$$
for h in unified systemd; do
  if [[ -d /sys/fs/cgroup/$h ]]; then
    mkdir -p "/sys/fs/cgroup/$h/$name" && cgroups+=("/sys/fs/cgroup/$h/$name")
  fi
done
(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec timeout 600 systemd-nspawn -q -D "$root" --boot --register=no --keep-unit \
    --private-network --console=read-only --capability=CAP_BPF --system-call-filter=bpf --machine="$name"
) </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1 as this machine sees it: the child of systemd-nspawn,
# itself the child of timeout.
for _ in $(seq 100); do
  nsp=$(pgrep -P "$nspawn_pid" -x systemd-nspawn | head -1)
  [[ -n "$nsp" ]] && leader=$(pgrep -P "$nsp" -x systemd | head -1)
  [[ -n "$leader" ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$leader" ]]; then
  sed 's/^/   console: /' "$work/console.log" | tail -20
  skip_all "the container did not boot"
fi
# ct <command...>: runs in the container, 60 s at most.
ct() { timeout 60 nsenter -t "$leader" -a "$@"; }
# The bus answers a moment after PID 1 starts; then --wait waits for the boot.
state=
for _ in $(seq 120); do
  state=$(ct systemctl is-system-running --wait 2>/dev/null)
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 1
done
case "$state" in
  running | degraded) echo "   container systemd is $state (PID $leader here)" ;;
  *)
    sed 's/^/   console: /' "$work/console.log" | tail -20
    skip_all "the container's systemd did not finish booting (state \"$state\")"
    ;;
esac
[[ "$state" == degraded ]] && ct systemctl --failed --no-legend | sed 's/^/   failed unit: /'
ct test -e /sys/fs/cgroup/cgroup.controllers || skip_all "the container has no cgroup v2"


# --- database, port, package ---------------------------------------------------------
echo "== private MariaDB, radio port and package in the container"
dbdir=/var/tmp/havboot-db
db_env=(env HAV_DB_DIR=$dbdir HAV_DB_PORT=3306)
if ! timeout 120 nsenter -t "$leader" -a "${db_env[@]}" bash "$src/scripts/test-db.sh" start >"$work/db.log" 2>&1; then
  cat "$work/db.log"
  bad "private MariaDB in the container"
  finish
fi
eval "$(ct "${db_env[@]}" bash "$src/scripts/test-db.sh" env)"
db_host=${HAV_DB_HOST%:*} db_port=${HAV_DB_HOST##*:}
sql() { ct mariadb --no-defaults --protocol=socket --socket="$dbdir/mysqld.sock" -uroot -N -B "$HAV_DB_NAME" -e "$1"; }
aborted() { sql "SHOW GLOBAL STATUS LIKE 'Aborted_clients'" | cut -f2; }

# The radio port: one end of a pty pair, linked in /dev in group dialout as a
# USB adapter would be; the simulator plays the terminals on the other end.
ct setsid socat pty,raw,echo=0,link=/dev/ttyHAV0,group=dialout,mode=0660 pty,raw,echo=0,link=/dev/ttyHAVsim \
  </dev/null >/dev/null 2>&1 &
for _ in $(seq 50); do ct test -e /dev/ttyHAV0 && ct test -e /dev/ttyHAVsim && break; sleep 0.1; done
check "pty pair for the radio port" ct test -e /dev/ttyHAV0

# The purge keeps the service account, locked (as Debian keeps system
# accounts), so the account databases are compared without it; the container
# never had it before the install.
snapshot() {
  ct sh -c 'strip() { sed -E "/^havrolincom:/d; s/:havrolincom,/:/; s/,havrolincom(,|\$)/\\1/; s/:havrolincom\$/:/" "$@"; }
    getent group dialout | strip; dpkg-statoverride --list
    for f in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do echo "$f $(strip "$f" | md5sum)"; done
    find /etc/havrolincom /var/lib/havrolincom /usr/lib/havrolincom /usr/sbin/havrolincom \
      /lib/systemd/system/havrolincom.service /etc/systemd/system /run/systemd/system/havrolincom.service.d \
      /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
      -printf "%p %M %u:%g %l\n" 2>/dev/null | sort
    systemctl list-units --all --no-legend "havrolincom*"
    dpkg-query -W -f="\${Status}\n" havrolincom 2>/dev/null | grep -v not-installed || true'
}
snapshot >"$work/before.txt"

ct dpkg -i /root/havboot/havrolincom.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg -i"; }
inactive() { ! ct systemctl is-active --quiet havrolincom; }
check "not started before it is configured (policy-rc.d)" inactive
ct sh -c "cat >/etc/havrolincom/app.ini" <<INI
[server]
UseAPI = 0
SendRoute = 0
[database]
Type = mysql
User = $HAV_DB_USER
Password = \`$HAV_DB_PASSWORD\`
Host = $db_host:$db_port
Name = $HAV_DB_NAME
[comm]
PortName = /dev/ttyHAV0
BaudRate = 115200
DataBits = 8
StopBits = 1
ParityMode = 0
InterCharacterTimeout = 100
MinimumReadSize = 0
[metrics]
Enable = true
INI
sql "DELETE FROM weight_log"

# --- start through Type=notify ---------------------------------------------------------
echo "== start"
prop() { ct systemctl show -p "$1" --value havrolincom; }
ct systemctl start havrolincom
check "active (running) after start" [ "$(prop ActiveState)/$(prop SubState)" = active/running ]
status_line=
for _ in $(seq 100); do
  status_line=$(prop StatusText)
  [[ -n "$status_line" ]] && break
  sleep 0.1
done
echo "   Status: \"$status_line\""
check "STATUS= line names the port" grep -q '/dev/ttyHAV0' <<<"$status_line"
check "runs as havrolincom" [ "$(ct ps -o user= -p "$(prop MainPID)")" = havrolincom ]

# --- the sandbox: port, own directory, database -------------------------------------
echo "== traffic from the simulator"
ct timeout 30 /root/havboot/havsim --port /dev/ttyHAVsim --frames 6 --mix weight,clock --seed 7 >"$work/sim.txt" 2>&1
sed 's/^/   havsim: /' "$work/sim.txt" | grep -E 'frames sent|replies:|lost|latency (weight|clock)'
check "clock requests answered" grep -qE '^latency clock: .*\([1-9][0-9]* replies\)' "$work/sim.txt"
check "nothing lost" grep -qx 'lost: 0' "$work/sim.txt"
stored=$(sql "SELECT COUNT(*) FROM weight_log")
echo "   weight_log rows: $stored"
check "weight reports stored" [ "${stored:-0}" -gt 0 ]
check "log written in its own directory" \
  [ "$(ct stat -c %U /var/lib/havrolincom/Plog.log 2>/dev/null)" = havrolincom ]
check "store written in its own directory" ct test -s /var/lib/havrolincom/rectailer
check "nothing else written beside it" [ -z "$(ct find /var/lib/havrolincom -mindepth 1 \
  ! -name 'Plog.log*' ! -name 'rectailer*' ! -name conf)" ]

# The device filter: a process placed in the unit's cgroup may open the port
# but not /dev/net/tun, which the same process opens outside the unit.
cg=/sys/fs/cgroup/system.slice/havrolincom.service
in_unit() { ct sh -c "echo \$\$ >$cg/cgroup.procs && exec $1"; }
check "/dev/net/tun opens outside the unit" ct sh -c 'exec 3<>/dev/net/tun'
tun_err=$(in_unit 'sh -c "exec 3<>/dev/net/tun"' 2>&1)
echo "   /dev/net/tun in the unit: $tun_err"
check "device filter refuses /dev/net/tun" grep -q 'Operation not permitted' <<<"$tun_err"
check "device filter lets the port through" in_unit 'sh -c "exec 3<>/dev/ttyHAV0"'
# The service's own view of the files (its mount namespace).
svc_ns() { ct nsenter -t "$(prop MainPID)" -m "$@"; }
ro_err=$(svc_ns touch /usr/lib/havrolincom/x 2>&1)
check "the system is read-only to the service" grep -q 'Read-only file system' <<<"$ro_err"
check "ProcSubset=pid: no kernel settings under its /proc" svc_ns test ! -e /proc/sys/kernel
check "UMask=0077: its log is its own" [ "$(ct stat -c %a /var/lib/havrolincom/Plog.log)" = 600 ]
# Nothing the sandbox refused shows in its log or its output (a system call
# the filter refuses fails with EPERM).
refusals() { ct sh -c 'cat /var/lib/havrolincom/Plog.log; journalctl -q -u havrolincom --no-pager -o cat' |
  grep -i 'not permitted\|permission denied'; }
check "no refusal in its log or journal" bash -c "[ -z \"\$1\" ]" _ "$(refusals)"

# --- status word, security score ------------------------------------------------------
status_out=$(ct havrolincom status 2>&1)
status_rc=$?
echo "$status_out" | sed 's/^/   havrolincom status: /'
check "havrolincom status answers (exit 0)" [ "$status_rc" -eq 0 ]
install_out=$(ct havrolincom install 2>&1)
install_rc=$?
echo "   havrolincom install: $install_out (exit status $install_rc)"
check "install refuses beside the package with status 1" [ "$install_rc" -eq 1 ]
ct systemd-analyze security havrolincom >"$work/security.txt" 2>&1
score=$(grep -o 'Overall exposure level for havrolincom.service: .*' "$work/security.txt")
echo "   systemd-analyze security: $score"
check "systemd-analyze security rates the unit OK" grep -qE ': [0-9.]+ OK' <<<"$score"

# --- watchdog and Restart= ---------------------------------------------------------------
# A stopped process sends no pings: systemd aborts and restarts it. The
# drop-in shortens the wait (the unit's 60 s) and the pause before a restart.
echo "== watchdog and Restart="
ct mkdir -p /run/systemd/system/havrolincom.service.d
ct sh -c 'printf "[Service]\nWatchdogSec=4s\nRestartSec=1s\n" >/run/systemd/system/havrolincom.service.d/zz-boot-test.conf'
ct systemctl daemon-reload
ct systemctl restart havrolincom
# restarted_after <old main pid> <old restart count>: a new main process,
# active again, within 30 s.
restarted_after() {
  local pid
  for _ in $(seq 300); do
    pid=$(prop MainPID)
    if [[ "$pid" != 0 && "$pid" != "$1" && "$(prop NRestarts)" -gt "$2" && "$(prop SubState)" == running ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
pid=$(prop MainPID) n=$(prop NRestarts)
ct kill -STOP "$pid"
check "kill -STOP: restarted by the watchdog" restarted_after "$pid" "$n"
journal_has() { ct journalctl -q -u havrolincom --no-pager | grep -q "$1"; }
check "journal names the watchdog" journal_has 'Watchdog timeout'
pid=$(prop MainPID) n=$(prop NRestarts)
ct kill -9 "$pid"
check "kill -9: restarted by Restart=" restarted_after "$pid" "$n"
echo "   restarts: $(prop NRestarts)"
ct journalctl -q -u havrolincom --no-pager | grep -E 'Watchdog timeout|Main process exited|Scheduled restart' |
  sed 's/^/   journal: /'
ct rm -rf /run/systemd/system/havrolincom.service.d
ct systemctl daemon-reload

# --- stop: within its pause, database connections closed in order ---------------------
echo "== stop"
ct systemctl restart havrolincom
ct timeout 30 /root/havboot/havsim --port /dev/ttyHAVsim --frames 4 --mix weight --seed 9 >/dev/null 2>&1
before=$(aborted)
t0=$(date +%s%N)
ct systemctl stop havrolincom
stop_ms=$((($(date +%s%N) - t0) / 1000000))
echo "   systemctl stop took $stop_ms ms; Aborted_clients $before -> $(aborted)"
check "stopped cleanly" [ "$(prop ActiveState)/$(prop Result)" = inactive/success ]
check "no database connection dropped without a goodbye" [ "$(aborted)" = "$before" ]
check "stop within the unit's pause (under 2.5 s)" [ "$stop_ms" -lt 2500 ]

# --- purge -------------------------------------------------------------------------------
echo "== purge"
ct dpkg -P havrolincom >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg -P"; }
snapshot >"$work/after.txt"
if diff -u "$work/before.txt" "$work/after.txt"; then ok; else bad "container differs after purge (diff above)"; fi
check "account kept, locked, after purge" ct sh -c '[ "$(passwd -S havrolincom | cut -d" " -f2)" = L ]'

finish
