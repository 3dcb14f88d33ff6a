#!/usr/bin/env bash
# The Debian packages: builds them with scripts/package.sh, inspects contents,
# control fields and maintainer scripts with dpkg-deb, runs lintian and
# systemd-analyze verify, then installs, upgrades, removes and purges the
# amd64 package on this machine and checks that it is left as it was.
#   tests/packaging/package_test.sh [amd64|all]
# Needs root for the install part (skipped otherwise). Checks that need
# systemd as the running init system are skipped where it is not PID 1.
set -uo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
arches=${1:-amd64}

passed=0 failed=0 skipped=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "skip: $*"; }
# check <description> <command...>: the command's success is the check.
check() {
  local what=$1
  shift
  if "$@"; then ok; else bad "$what"; fi
}
# logged <description> <command...>: as check, with the output shown on failure.
logged() {
  local what=$1
  shift
  if "$@" >"$work/cmd.log" 2>&1; then ok; else bad "$what"; sed 's/^/   /' "$work/cmd.log"; fi
}
finish() {
  echo "packaging: $passed passed, $failed failed, $skipped skipped"
  [[ $failed -eq 0 ]]
  exit
}

work=$(mktemp -d /tmp/havpkg.XXXXXX)
chmod 755 "$work"
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT

# --- build -----------------------------------------------------------------
echo "== building the packages ($arches)"
export HAV_PKG_NO_DEPS=1 HAV_PKG_OUT=$work/v1 HAV_PKG_VERSION=0.1
if ! bash scripts/package.sh "$arches" >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  bad "scripts/package.sh $arches"
  finish
fi
ok
deb1=$work/v1/havrolincom_0.1_amd64.deb
HAV_PKG_OUT=$work/v2 HAV_PKG_VERSION=0.1+up1 bash scripts/package.sh amd64 >>"$work/build.log" 2>&1 ||
  bad "scripts/package.sh for the upgrade"
deb2=$work/v2/havrolincom_0.1+up1_amd64.deb

# --- contents, fields, scripts (each architecture built) --------------------
expected_files="./etc/havrolincom/app.ini 0644
./lib/systemd/system/havrolincom.service 0644
./usr/lib/havrolincom/havrolincom 0755
./usr/sbin/havrolincom 0755
./usr/share/doc/havrolincom/changelog.gz 0644
./usr/share/doc/havrolincom/copyright 0644
./usr/share/havrolincom/havrolincom-alerts.yml 0644
./usr/share/man/man8/havrolincom.8.gz 0644"

inspect() {
  local arch=$1 deb=$2 elf=$3
  local x="$work/x-$arch"
  echo "== inspecting $(basename "$deb")"
  mkdir -p "$x"
  dpkg-deb -x "$deb" "$x" && dpkg-deb -e "$deb" "$x/DEBIAN" || { bad "unpack $deb"; return; }

  # Files, modes and owners: exactly the expected ones, all root's.
  local listed
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6, $1, $2}' | sort)
  check "$arch: file list" [ "$(echo "$listed" | awk '{print $1}')" = "$(echo "$expected_files" | awk '{print $1}')" ]
  check "$arch: every entry owned by root" \
    [ -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')" ]
  local f mode
  while read -r f mode; do
    check "$arch: mode of $f" [ "$(stat -c %04a "$x/$f")" = "$mode" ]
  done <<<"$expected_files"

  # Control fields.
  field() { dpkg-deb -f "$deb" "$1"; }
  check "$arch: Package" [ "$(field Package)" = havrolincom ]
  check "$arch: Architecture" [ "$(field Architecture)" = "$arch" ]
  check "$arch: Version" [ "$(field Version)" = 0.1 ]
  check "$arch: Maintainer has an address" grep -q '<.*@.*>' <<<"$(field Maintainer)"
  check "$arch: Installed-Size" grep -qE '^[0-9]+$' <<<"$(field Installed-Size)"
  local dep
  for dep in 'libc6 (>=' 'libmariadb3' 'libfmt9' 'libmicrohttpd12' 'libstdc++6' 'adduser' 'init-system-helpers'; do
    check "$arch: Depends on $dep" grep -qF "$dep" <<<"$(field Depends)"
  done
  check "$arch: conffiles" [ "$(cat "$x/DEBIAN/conffiles")" = /etc/havrolincom/app.ini ]
  check "$arch: md5sums" bash -c "cd '$x' && md5sum --quiet -c DEBIAN/md5sums"

  # The program is the architecture's; the configuration is the example.
  check "$arch: executable is $elf" grep -q "$elf" <<<"$(file -b "$x/usr/lib/havrolincom/havrolincom")"
  check "$arch: executable is stripped" grep -q ', stripped' <<<"$(file -b "$x/usr/lib/havrolincom/havrolincom")"
  check "$arch: app.ini is conf/app.ini" cmp -s "$x/etc/havrolincom/app.ini" conf/app.ini
  check "$arch: alerting rules are packaging/havrolincom-alerts.yml" \
    cmp -s "$x/usr/share/havrolincom/havrolincom-alerts.yml" packaging/havrolincom-alerts.yml

  # Maintainer scripts: valid sh, and the steps of each.
  local s
  for s in postinst prerm postrm; do
    check "$arch: $s is valid sh" sh -n "$x/DEBIAN/$s"
    check "$arch: $s is executable" [ -x "$x/DEBIAN/$s" ]
  done
  check "$arch: no preinst" [ ! -e "$x/DEBIAN/preinst" ]
  local pi="$x/DEBIAN/postinst" pr="$x/DEBIAN/prerm" pm="$x/DEBIAN/postrm"
  check "$arch: postinst makes a system account" grep -q 'adduser --system --group' "$pi"
  check "$arch: postinst puts it in dialout" grep -q 'adduser --quiet "$user" dialout' "$pi"
  check "$arch: postinst enables the unit" grep -q "deb-systemd-helper enable 'havrolincom.service'" "$pi"
  check "$arch: postinst starts it under systemd only" grep -q 'deb-systemd-invoke $_dh_action' "$pi"
  check "$arch: prerm stops it on remove" grep -q "\"\$1\" = remove .*deb-systemd-invoke stop\|deb-systemd-invoke stop 'havrolincom.service'" "$pr"
  check "$arch: postrm removes log and store on purge only" \
    bash -c "sed -n '/\"\$1\" = \"purge\"/,\$p' '$pm' | grep -q 'Plog.log' && ! sed -n '1,/\"\$1\" = \"purge\"/p' '$pm' | grep -q 'rm -f'"

  # The unit.
  local u="$x/lib/systemd/system/havrolincom.service" key
  for key in 'Type=notify' 'Restart=on-failure' 'User=havrolincom' 'SupplementaryGroups=dialout' \
             'ProtectSystem=strict' 'ReadWritePaths=/var/lib/havrolincom' 'NoNewPrivileges=yes' \
             'PrivateTmp=yes' 'ProtectHome=yes' 'DevicePolicy=closed' 'DeviceAllow=char-tty\* rw' \
             'ExecStart=@/usr/lib/havrolincom/havrolincom /var/lib/havrolincom/havrolincom' \
             'WantedBy=multi-user.target'; do
    check "$arch: unit has $key" grep -qx "$key" "$u"
  done
  # The service pings the watchdog (see the unit's comment); no PrivateDevices,
  # which hides the serial ports.
  check "$arch: unit sets WatchdogSec=60s" grep -qx 'WatchdogSec=60s' "$u"
  check "$arch: unit sets no PrivateDevices" bash -c "! grep -q '^PrivateDevices' '$u'"

  if command -v lintian >/dev/null; then
    lintian --allow-root --display-info --pedantic "$deb" >"$work/lintian-$arch.txt" 2>&1
    sed 's/^/   lintian: /' "$work/lintian-$arch.txt"
    check "$arch: lintian shows no error or warning" bash -c "! grep -qE '^[EW]: ' '$work/lintian-$arch.txt'"
  else
    skip "$arch: lintian is not installed"
  fi
}

inspect amd64 "$deb1" "x86-64"
if [[ "$arches" == all ]]; then
  inspect armhf "$work/v1/havrolincom_0.1_armhf.deb" "ARM, EABI5"
fi

# --- install, upgrade, remove, purge -----------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  skip "install tests need root"
  finish
fi
if dpkg-query -W -f='${Status}' havrolincom 2>/dev/null | grep -qv 'not-installed'; then
  skip "install tests: a havrolincom package is already on this machine"
  finish
fi
systemd_running=0
[[ -d /run/systemd/system && "$(ps -p 1 -o comm=)" == systemd ]] && systemd_running=1

# What the package may touch, to compare before and after.
# The service account stays, locked, after a purge (as Debian keeps system
# accounts): unless the machine had it before, the account databases are
# compared without it.
without_account() {
  if [[ $had_account -eq 1 ]]; then cat "$1"; return; fi
  sed -E '/^havrolincom:/d; s/:havrolincom,/:/; s/,havrolincom(,|$)/\1/; s/:havrolincom$/:/' "$1"
}
snapshot() {
  if [[ $had_account -eq 1 ]]; then
    getent passwd havrolincom
    getent group havrolincom
  fi
  getent group dialout >"$work/dialout.txt"
  without_account "$work/dialout.txt"
  dpkg-statoverride --list
  for f in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
    echo "$f $(without_account "$f" | md5sum)"
  done
  find /etc/havrolincom /var/lib/havrolincom /usr/lib/havrolincom /usr/sbin/havrolincom \
    /lib/systemd/system/havrolincom.service /etc/systemd/system \
    /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -printf '%p %M %u:%g %l\n' 2>/dev/null | sort
  dpkg-query -W -f='${Status}\n' havrolincom 2>/dev/null | grep -v 'not-installed' || true
}
# adduser and deluser leave their backups (/etc/passwd- and the like);
# the test puts the machine's own back.
backup=$work/etc-backup
mkdir -p "$backup"
for f in passwd- group- shadow- gshadow- subuid- subgid-; do
  [[ -e /etc/$f ]] && cp -a "/etc/$f" "$backup/$f"
done
had_account=0
getent passwd havrolincom >/dev/null && had_account=1
restore() {
  if dpkg-query -W -f='${Status}' havrolincom 2>/dev/null | grep -qv 'not-installed'; then
    dpkg -P havrolincom >/dev/null 2>&1 || true
  fi
  if [[ -n "${run_pid:-}" ]]; then kill -TERM "$run_pid" 2>/dev/null || true; fi
  # An account a failed purge left behind.
  if [[ $had_account -eq 0 ]] && getent passwd havrolincom >/dev/null; then
    deluser --system --quiet havrolincom >/dev/null 2>&1 || true
    delgroup --system --quiet --only-if-empty havrolincom >/dev/null 2>&1 || true
  fi
  local f
  for f in passwd- group- shadow- gshadow- subuid- subgid-; do
    if [[ -e "$backup/$f" ]]; then cp -a "$backup/$f" "/etc/$f"; else rm -f "/etc/$f"; fi
  done
  cleanup_work
}
trap restore EXIT
snapshot >"$work/before.txt"

echo "== install $(basename "$deb1")"
logged "dpkg -i" dpkg -i "$deb1"
check "package installed" [ "$(dpkg-query -W -f='${Status} ${Version}' havrolincom)" = "install ok installed 0.1" ]
check "system account" bash -c '[ "$(id -u havrolincom)" -lt 1000 ]'
check "account in dialout" grep -qw dialout <<<"$(id -nG havrolincom)"
check "account cannot log in" grep -q 'nologin$' <<<"$(getent passwd havrolincom)"
check "state directory" [ "$(stat -c '%U:%G %a' /var/lib/havrolincom)" = "havrolincom:havrolincom 750" ]
check "conf link" [ "$(readlink /var/lib/havrolincom/conf)" = /etc/havrolincom ]
check "configuration readable by the service only" \
  [ "$(stat -c '%U:%G %a' /etc/havrolincom/app.ini)" = "root:havrolincom 640" ]
check "unit enabled" [ -L /etc/systemd/system/multi-user.target.wants/havrolincom.service ]
if command -v systemd-analyze >/dev/null; then
  # Dependencies of the unit that this machine lacks are not the unit's fault.
  systemd-analyze verify --man=no /lib/systemd/system/havrolincom.service >"$work/verify.txt" 2>&1
  verify_rc=$?
  sed 's/^/   verify: /' "$work/verify.txt"
  check "systemd-analyze verify" [ "$verify_rc" -eq 0 ]
else
  skip "systemd-analyze is not installed"
fi

# The program run as the unit runs it (here through /usr/sbin/havrolincom,
# which drops to the service account): it reads /etc/havrolincom/app.ini
# through conf/ and writes its log in /var/lib/havrolincom.
echo "== the installed program"
check_out=$(havrolincom check 2>&1)
echo "$check_out" | sed 's/^/   havrolincom check: /'
check "check reads the packaged configuration" grep -q '^\[database\]' <<<"$check_out"
if [[ $systemd_running -eq 1 ]]; then
  sleep 2
  check "service active after install" systemctl is-active --quiet havrolincom
  check "service runs as havrolincom" [ "$(systemctl show -p User --value havrolincom)" = havrolincom ]
else
  skip "systemd is not PID 1: the unit is not started here; running the program by hand"
  havrolincom >"$work/run.out" 2>&1 &
  run_pid=$!
  for _ in $(seq 50); do [[ -s /var/lib/havrolincom/Plog.log ]] && break; sleep 0.1; done
  kill -TERM "$run_pid" 2>/dev/null
  wait "$run_pid"
  check "program ends with status 0 on SIGTERM" [ $? -eq 0 ]
fi
check "log written in /var/lib/havrolincom by the service account" \
  [ "$(stat -c %U /var/lib/havrolincom/Plog.log 2>/dev/null)" = havrolincom ]
sed 's/^/   Plog.log: /' /var/lib/havrolincom/Plog.log | head -3
install_out=$(havrolincom install)
install_rc=$?
check "install word refuses beside the package" grep -q 'havrolincom package already runs this service' <<<"$install_out"
check "install word's refusal ends with status 1" [ "$install_rc" -eq 1 ]

echo "== upgrade to $(basename "$deb2")"
uid=$(id -u havrolincom)
echo "# kept across upgrades" >>/etc/havrolincom/app.ini
logged "dpkg -i (upgrade)" dpkg -i "$deb2"
check "upgraded" [ "$(dpkg-query -W -f='${Version}' havrolincom)" = 0.1+up1 ]
check "same account" [ "$(id -u havrolincom)" = "$uid" ]
check "edited configuration kept" grep -qx '# kept across upgrades' /etc/havrolincom/app.ini
check "configuration rights kept" [ "$(stat -c '%U:%G %a' /etc/havrolincom/app.ini)" = "root:havrolincom 640" ]
check "log kept" [ -s /var/lib/havrolincom/Plog.log ]
check "unit still enabled" [ -L /etc/systemd/system/multi-user.target.wants/havrolincom.service ]
if [[ $systemd_running -eq 1 ]]; then
  check "service active after upgrade" systemctl is-active --quiet havrolincom
fi

echo "== remove"
logged "dpkg -r" dpkg -r havrolincom
check "program gone" [ ! -e /usr/lib/havrolincom/havrolincom ]
check "configuration kept" [ -e /etc/havrolincom/app.ini ]
check "log kept" [ -s /var/lib/havrolincom/Plog.log ]
check "account kept" getent passwd havrolincom >/dev/null
check "unit no longer enabled" [ ! -e /etc/systemd/system/multi-user.target.wants/havrolincom.service ]
if [[ $systemd_running -eq 1 ]]; then
  check "service stopped on remove" bash -c '! systemctl is-active --quiet havrolincom'
fi

echo "== purge"
logged "dpkg -P" dpkg -P havrolincom
check "account kept, locked and expired" \
  bash -c '[ "$(passwd -S havrolincom | cut -d" " -f2)" = L ] && [ "$(getent shadow havrolincom | cut -d: -f8)" = 1 ]'
logged "dpkg -i (after purge)" dpkg -i "$deb1"
check "a new installation opens the account again (no expiry date)" \
  bash -c '[ -z "$(getent shadow havrolincom | cut -d: -f8)" ]'
logged "dpkg -P (again)" dpkg -P havrolincom
snapshot >"$work/after.txt"
if diff -u "$work/before.txt" "$work/after.txt"; then ok; else bad "machine differs after purge (diff above)"; fi

finish
