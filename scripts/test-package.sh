#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: its fields and files, lintian,
# and an install, remove and purge inside private mount and network namespaces whose /etc, /usr
# and /var are throw-away overlays, so the machine itself is not changed. Needs root (as the README's
# commands do). Where systemd is not the running init, installing enables but starts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) != 0 ]]; then
  echo "test-package.sh: run as root (it installs the package into throw-away overlays)" >&2
  exit 2
fi
if ! dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q 'install ok installed'; then
  echo "Installing: lintian"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null
fi

deb=$(scripts/package.sh | tail -1)
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

unit='Vantrose\x20Directory\x20Service.service'
contents=$(dpkg-deb --fsys-tarfile "$deb" | tar --quoting-style=literal -t)
for path in ./usr/sbin/VantroseDirectoryService ./usr/bin/vdsctl ./usr/bin/vdsbench \
  "./lib/systemd/system/$unit" ./usr/share/doc/vantrose-directory-service/README.md \
  ./usr/share/doc/vantrose-directory-service/copyright ./etc/default/vantrose-directory-service; do
  check "the package holds $path" grep -qxF "$path" <<<"$contents"
done
check "the file is named <package>_<version>_<architecture>.deb" \
  test "$(basename "$deb")" = "$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb"
check "lintian reports no error" lintian --fail-on error "$deb"

# The install cycle, in a mount namespace of its own: every change lands in tmpfs overlays.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$deb" "$scratch/package.deb"
cat > "$scratch/cycle.sh" <<'CYCLE'
set -euo pipefail
scratch=$1
unit='Vantrose\x20Directory\x20Service.service'
mount -t tmpfs scratch "$scratch/layers"
for top in etc usr var; do
  mkdir -p "$scratch/layers/$top/upper" "$scratch/layers/$top/work"
  mount -t overlay overlay \
    -o "lowerdir=/$top,upperdir=$scratch/layers/$top/upper,workdir=$scratch/layers/$top/work" "/$top"
done
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
enabled=/etc/systemd/system/multi-user.target.wants/$unit

reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
sysctl_file=/etc/sysctl.d/99-vantrose-directory-service.conf
echo 40000,50000-50010 > "$reserved"  # the administrator's own reservation (this namespace only)
dpkg -i "$scratch/package.deb" >/dev/null
check "install puts the executable in /usr/sbin" test -x /usr/sbin/VantroseDirectoryService
check "install reserves the service's ports and keeps the administrator's ($(cat "$reserved"))" \
  test "$(cat "$reserved")" = 40000,50000-50010,53200-53202
check "install writes the reservation into $sysctl_file" \
  grep -qxF 'net.ipv4.ip_local_reserved_ports = 40000,50000-50010,53200-53202' "$sysctl_file"
check "install puts the unit in /lib/systemd/system" test -f "/lib/systemd/system/$unit"
check "install enables the unit" test -L "$enabled"
check "the installed unit runs /usr/sbin/VantroseDirectoryService" \
  grep -qxF 'ExecStart="/usr/sbin/VantroseDirectoryService"' "/lib/systemd/system/$unit"
check "the installed unit reads /etc/default/vantrose-directory-service when it is there" \
  grep -qxF 'EnvironmentFile=-/etc/default/vantrose-directory-service' "/lib/systemd/system/$unit"
check "the default settings keep the administration port on 127.0.0.1" \
  sh -c '! grep -q "^[^#]" /etc/default/vantrose-directory-service'
check "the installed vdsctl runs" sh -c '/usr/bin/vdsctl --help >/dev/null'
sed -i 's/^net.ipv4.ip_local_reserved_ports = .*/&,45000/' "$sysctl_file"  # the administrator adds one
check "installing again (an upgrade) works" sh -c 'dpkg -i "$1" >/dev/null' sh "$scratch/package.deb"
check "an upgrade keeps what the administrator added to $sysctl_file" \
  grep -qxF 'net.ipv4.ip_local_reserved_ports = 40000,45000,50000-50010,53200-53202' "$sysctl_file"
check "an upgrade reserves what the administrator added ($(cat "$reserved"))" \
  test "$(cat "$reserved")" = 40000,45000,50000-50010,53200-53202

mkdir -p /var/lib/RozirEri/Vantrose/DirectoryService/Logs /var/lib/Quorvel
touch /var/lib/RozirEri/Vantrose/DirectoryService/Logs/DirectoryService_2026_01_01_00.log /var/lib/Quorvel/CrashLog.txt
dpkg -r vantrose-directory-service >/dev/null
check "remove takes the unit away" test ! -e "/lib/systemd/system/$unit"
check "remove takes the executable away" test ! -e /usr/sbin/VantroseDirectoryService
check "remove keeps the log files" test -d /var/lib/RozirEri/Vantrose/DirectoryService/Logs
dpkg -P vantrose-directory-service >/dev/null
check "purge removes the log folder" test ! -e /var/lib/RozirEri
check "purge removes the crash log" test ! -e /var/lib/Quorvel/CrashLog.txt
check "purge removes $sysctl_file" test ! -e "$sysctl_file"
check "purge gives back the service's ports and keeps the administrator's ($(cat "$reserved"))" \
  test "$(cat "$reserved")" = 40000,45000,50000-50010
check "purge removes the settings" test ! -e /etc/default/vantrose-directory-service
check "purge leaves no enabling link" test ! -L "$enabled"
check "dpkg forgets the package" test -z "$(dpkg-query -W -f='${Status}' vantrose-directory-service 2>/dev/null | grep ' installed')"
exit $((failures > 0))
CYCLE
mkdir "$scratch/layers"
# A network namespace of its own too: the package reserves ports, a network setting.
if unshare --mount --net --propagation private bash "$scratch/cycle.sh" "$scratch"; then
  echo "ok   install, remove and purge"
else
  echo "FAIL install, remove and purge"
  failures=$((failures + 1))
fi
check "the machine itself is unchanged" test -z "$(dpkg-query -W -f='${Status}' vantrose-directory-service 2>/dev/null)"

if ((failures)); then
  echo "test-package.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "test-package.sh: $deb passes"
