#!/usr/bin/env bash
# Checks the Debian package (scripts/package.sh) under a real systemd: boots systemd as PID 1 of
# a throw-away container (PID, mount, UTS, IPC, network and cgroup namespaces; its root is an
# overlay over / whose changes land in a tmpfs, see scripts/systemd-container-init.sh),
# installs the package there, checks the running service, removes and purges it, and takes
# the container down again. Each check prints its evidence.
#
# Needs root, cgroup v2, unshare and nsenter (util-linux) and systemd. Where the machine
# cannot run the container, it fails with a line that says why; it never passes unchecked.
# It holds the dpkg lock while the container is up: the container's lower layer is the
# machine's own /, which must not change under it.
set -Eeuo pipefail
trap 'echo "test-systemd.sh: stopped at line $LINENO, where this failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
began=$(date +%s%N)

unit='Vantrose\x20Directory\x20Service.service'
cannot() {
  echo "test-systemd.sh: cannot run here: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || cannot "run as root (it boots systemd in namespaces of its own)"
for tool in unshare nsenter pivot_root; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (Debian package util-linux)"
done
[[ -x /lib/systemd/systemd ]] || cannot "systemd is not installed (apt-get install systemd)"
[[ -x /usr/bin/python3 ]] || cannot "/usr/bin/python3 is missing (scripts/setup.sh installs it)"
cgroup_root=
for candidate in /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [[ $(stat -f -c %T "$candidate" 2>/dev/null) == cgroup2fs ]]; then
    cgroup_root=$candidate
    break
  fi
done
[[ -n $cgroup_root ]] || cannot "no cgroup v2 hierarchy at /sys/fs/cgroup/unified or /sys/fs/cgroup"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || cannot "the kernel has no overlay file system"

deb=$(realpath "$(scripts/package.sh | tail -1)")

# The dpkg lock, held by a helper until this script ends: no package may be installed on the
# machine while the container's lower layer is its /. Another installation running now is
# waited for, up to two minutes.
lock_program='
import fcntl, os, signal, sys
def late(signum, frame):
    raise TimeoutError
signal.signal(signal.SIGALRM, late)
signal.alarm(120)
try:
    held = []
    for path in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"):
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
        fcntl.lockf(descriptor, fcntl.LOCK_EX)
        held.append(descriptor)
except TimeoutError:
    print("busy", flush=True)
    sys.exit(1)
signal.alarm(0)
print("held", flush=True)
sys.stdin.read()
'
scratch=$(mktemp -d /tmp/vds-systemd.XXXXXX)
cgroup=$cgroup_root/vds-systemd-test.$$
launcher=
pid1=
lock_holder=
take_down() {
  if [[ -n $pid1 ]] && kill -0 "$pid1" 2>/dev/null; then
    kill -s RTMIN+3 "$pid1" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$launcher" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$launcher" 2>/dev/null; then
      echo "test-systemd.sh: the container did not halt within 30 s; ending it" >&2
      kill -KILL "$pid1" 2>/dev/null || true
    fi
  fi
  [[ -n $launcher ]] && wait "$launcher" 2>/dev/null || true
  [[ -d $cgroup ]] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  [[ -n $lock_holder ]] && kill "$lock_holder" 2>/dev/null || true
  rm -rf "$scratch"
}
trap take_down EXIT

coproc LOCK { /usr/bin/python3 -c "$lock_program"; }
lock_holder=$LOCK_PID
answer=
read -r answer <&"${LOCK[0]}" || true
[[ $answer == held ]] || cannot "dpkg stayed locked for two minutes: another program is installing packages"

# The container.
mkdir "$scratch/layers" "$scratch/root" "$cgroup"
(
  echo "$BASHPID" > "$cgroup/cgroup.procs"
  exec unshare --pid --fork --mount --uts --ipc --net --cgroup --propagation private \
    bash scripts/systemd-container-init.sh "$scratch"
) > "$scratch/boot.log" 2>&1 &
launcher=$!
for _ in $(seq 100); do
  child=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
  child=${child%% *}
  if [[ -n $child && $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]]; then
    pid1=$child
    break
  fi
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $pid1 ]]; then
  cat "$scratch/boot.log" >&2
  cannot "systemd did not come up as PID 1 of the container (its output is above)"
fi
inside() {
  nsenter -t "$pid1" -m -u -i -n -p -r -w \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
if [[ $state != running && $state != degraded ]]; then
  inside systemctl --no-pager list-jobs >&2 || true
  cannot "systemd in the container did not finish booting within 30 s (state: ${state:-no answer})"
fi
booted=$(date +%s%N)
echo "systemd runs as PID 1 of the container (state $state, booted in $(((booted - began) / 1000000)) ms)"
[[ $state == running ]] || inside systemctl --no-pager --failed || true

failures=0
# check <what> <evidence> <command...>: prints the result with its evidence.
check() {
  local what=$1 evidence=$2
  shift 2
  if "$@"; then
    echo "ok   $what: $evidence"
  else
    echo "FAIL $what: $evidence"
    failures=$((failures + 1))
  fi
}
service_pid() { inside systemctl show -P MainPID "$unit"; }
# start or restart: the checks start the service more often than systemd's start limit (5 in
# 10 s) allows a restart loop, so the limit is reset first.
service() {
  inside systemctl reset-failed "$unit" 2>/dev/null || true
  inside systemctl "$1" "$unit"
}
logs=/var/lib/private/RozirEri/Vantrose/DirectoryService/Logs
# Warning and Severe lines in the service's log files.
logged_problems() { inside sh -c "cat $logs/*.log 2>/dev/null | grep -cE '	\\* (Severe|Warning)' || true"; }
journal_cursor() { inside journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }
# journal_problems <cursor>: the lines about the unit after the cursor at warning priority or
# above (journalctl's own -p does not combine reliably with --after-cursor).
journal_problems() {
  inside journalctl -u "$unit" --after-cursor="$1" -o json --output-fields=PRIORITY,MESSAGE |
    inside python3 -c '
import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    if int(entry.get("PRIORITY", 6)) <= 4 and isinstance(entry.get("MESSAGE"), str):
        print(entry["MESSAGE"])'
}
# stop_times <cursor>: for each stop of the unit after the cursor, the milliseconds from
# systemd's "Stopping" (its SIGTERM) to the end of the service's process.
stop_times() {
  inside journalctl -u "$unit" --after-cursor="$1" -o json --output-fields=MESSAGE_ID,__MONOTONIC_TIMESTAMP |
    inside python3 -c '
import json, sys
stopping = None
times = []
for line in sys.stdin:
    entry = json.loads(line)
    if entry.get("MESSAGE_ID") == "de5b426a63be47a7b6ac3eaac82e2f6f":
        stopping = int(entry["__MONOTONIC_TIMESTAMP"])
    elif entry.get("MESSAGE_ID") == "7ad2d189f7e94e70a38c781354912448" and stopping is not None:
        times.append(str((int(entry["__MONOTONIC_TIMESTAMP"]) - stopping) // 1000))
        stopping = None
print(" ".join(times))'
}
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
connections_program='
import socket, struct, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(128)
linger = struct.pack("ii", 1, 0)
ports = []
for _ in range(int(sys.argv[1])):
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)  # reset, no TIME_WAIT
    client.connect(listener.getsockname())
    ports.append(client.getsockname()[1])
    server, _ = listener.accept()
    client.close()
    server.close()
used = set(ports)
near = sorted(port for port in used if 53190 <= port <= 53212)
print(len(ports), len(used), min(ports), max(ports), sum(1 for port in ports if 53200 <= port <= 53202),
      ",".join(map(str, near)))
'

# Without the package, outgoing connections do take the service's ports: the check below
# could see them.
read -r made distinct lowest highest taken near <<<"$(inside python3 -c "$connections_program" 100000)"
check "without the package, outgoing connections take the service's ports" \
  "$made connections from $distinct source ports ($lowest-$highest), $taken of them from 53200-53202; used near them: $near" \
  test "$taken" -gt 0

# The administrator's own reservation, which the package must keep.
inside sh -c "echo 'net.ipv4.ip_local_reserved_ports = 40000' > /etc/sysctl.d/60-local-ports.conf && echo 40000 > $reserved"

# Install: the postinst starts the service.
if ! installed=$(inside dpkg -i "$deb" 2>&1); then
  echo "$installed"
  echo "FAIL dpkg -i of $deb in the container (its output is above)" >&2
  exit 1
fi
active=$(inside systemctl is-active "$unit" || true)
check "dpkg -i starts the service" "systemctl is-active: $active" test "$active" = active
answer=$(inside sh -c 'vdsctl update --id 0badc0de-0000-4000-8000-000000000001 --name Lobby --address 192.168.1.20 --port 9000 && vdsctl list' 2>&1 || true)
check "vdsctl answers" "$(grep -c Lobby <<<"$answer") listed display(s) named Lobby" grep -q Lobby <<<"$answer"
exposure=$(inside systemd-analyze security --no-pager "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for .*: //p')
check "systemd-analyze security rates the installed unit 2.0 or lower" "$exposure" \
  awk -v rating="${exposure%% *}" 'BEGIN { exit !(rating != "" && rating + 0 <= 2.0) }'
value=$(inside cat "$reserved")
check "the package reserves 53200-53202 and keeps the administrator's 40000" "$reserved: $value" \
  test "$value" = 40000,53200-53202
read -r made distinct lowest highest taken near <<<"$(inside python3 -c "$connections_program" 30000)"
check "30,000 outgoing loopback connections never take 53200-53202" \
  "$made connections from $distinct source ports ($lowest-$highest), $taken from 53200-53202; used near them: $near" \
  test "$taken" -eq 0

# The sandbox as the kernel sees the process.
pid=$(service_pid)
status=$(inside cat "/proc/$pid/status")
user=$(awk '/^Uid:/ { print $2 }' <<<"$status")
capabilities=$(awk '/^CapEff:/ { print $2 }' <<<"$status")
no_new_privileges=$(awk '/^NoNewPrivs:/ { print $2 }' <<<"$status")
seccomp=$(awk '/^Seccomp:/ { print $2 }' <<<"$status")
check "the service runs without capabilities, with NoNewPrivs and a seccomp filter" \
  "uid $user, CapEff $capabilities, NoNewPrivs $no_new_privileges, Seccomp $seccomp" \
  test "$capabilities" = 0000000000000000 -a "$no_new_privileges" = 1 -a "$seccomp" = 2 -a "$user" -ge 61184
owners=$(inside stat -c '%n %u' /var/lib/private/RozirEri /var/lib/private/Quorvel | tr '\n' ' ')
check "the state folders belong to the service's dynamic user" "$owners(service uid $user)" \
  test "$(awk '{ print $2 }' <<<"$owners" | sort -u)" = "$user"

# Journal priorities: Information at every start; a Warning for a bad VDS_BASE_PORT and a
# Severe line for a taken port, from a start with both.
inside systemctl stop "$unit"
inside mkdir -p "/run/systemd/system/$unit.d"
inside sh -c "printf '[Service]\nEnvironment=VDS_BASE_PORT=port\n' > '/run/systemd/system/$unit.d/bad-port.conf'"
inside systemd-run --quiet --unit=vds-port-taken -p Type=notify python3 -c '
import os, signal, socket
taken = socket.socket()
taken.bind(("0.0.0.0", 53200))
taken.listen()
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
address = os.environ["NOTIFY_SOCKET"]
notify.connect("\0" + address[1:] if address.startswith("@") else address)
notify.send(b"READY=1")
signal.pause()'
cursor=$(journal_cursor)
inside systemctl daemon-reload
service restart
priorities=
for _ in $(seq 50); do
  priorities=$(inside journalctl "_SYSTEMD_UNIT=$unit" --after-cursor="$cursor" -o json --output-fields=PRIORITY |
    grep -o '"PRIORITY":"[0-9]"' | grep -o '[0-9]' | sort -u | tr -d '\n')
  [[ $priorities == *3*4*6* ]] && break
  sleep 0.1
done
check "the journal carries priorities 3, 4 and 6" "priorities $priorities; $(inside journalctl "_SYSTEMD_UNIT=$unit" \
  --after-cursor="$cursor" -p 4 -o cat --no-pager | head -3 | tr '\n' '|')" test "$priorities" = 346
inside systemctl stop vds-port-taken
inside rm "/run/systemd/system/$unit.d/bad-port.conf"
inside systemctl daemon-reload

# 10 s of load under SystemCallErrorNumber=kill: a call outside the filter would kill it.
inside sh -c "printf '[Service]\nSystemCallErrorNumber=kill\n' > '/run/systemd/system/$unit.d/kill.conf'"
inside systemctl daemon-reload
service restart
pid=$(service_pid)
inside sh -c '
  vdsbench updates --connections 16 --seconds 10 > /tmp/updates.txt 2>&1 &
  timeout -s INT 10 vdsctl update --id 0badc0de-0000-4000-8000-000000000002 --name Hall --address 192.168.1.21 --port 9000 --every 1 > /dev/null 2>&1 &
  vdsbench enumerate --displays 2000 > /tmp/enumerate.txt 2>&1 || echo "enumerate failed" >> /tmp/enumerate.txt
  wait'
after=$(service_pid)
result=$(inside systemctl show -P Result "$unit")
check "10 s of load, an enumeration and a refresh loop under SystemCallErrorNumber=kill make no filtered call" \
  "main PID $pid before, $after after, result $result; $(inside tail -1 /tmp/updates.txt)" \
  test "$after" = "$pid" -a "$result" = success -a "$(inside systemctl is-active "$unit")" = active
inside rm "/run/systemd/system/$unit.d/kill.conf"
inside systemctl daemon-reload

# A stop under load: quick, exit status 0, at most 3 lines of warning priority or above in
# the journal, and every line in the log files.
service restart
for load in 1 2; do
  inside systemd-run --quiet --unit="vds-load-$load" vdsbench updates --connections 32 --seconds 5
done
# Connections established on the request port (53200 is CFD0 in /proc/net/tcp, 01 established).
established() { inside awk '$2 ~ /:CFD0$/ && $4 == "01"' /proc/net/tcp | grep -c . || true; }
for _ in $(seq 100); do
  (($(established) >= 64)) && break
  sleep 0.1
done
before=$(logged_problems)
cursor=$(journal_cursor)
under_load=$(established)
took=$(inside sh -c "start=\$(date +%s%N); systemctl stop '$unit'; echo \$(((\$(date +%s%N) - start) / 1000000))")
exit_status=$(inside systemctl show -P ExecMainStatus "$unit")
# The log files are complete once the process has ended. The service's standard error reaches
# the journal through a stream that journald reads in its own time: when the stop held lines
# back, wait for the line that sums them up before counting.
logged=$(($(logged_problems) - before))
journaled=
for _ in $(seq 100); do
  journaled=$(journal_problems "$cursor")
  ((logged == 0)) || grep -q 'went to the log files only' <<<"$journaled" && break
  sleep 0.1
done
count=$(grep -c . <<<"$journaled" || true)
summed=$(sed -n 's/.*: \([0-9]*\) warning \(and\|or\) error lines\{0,1\} went to the log files only.*/\1/p' <<<"$journaled")
check "a stop under load" "$under_load connections open, took $took ms, exit status $exit_status" \
  test "$exit_status" = 0
check "a stop under load puts at most 3 lines of warning priority or above into the journal" \
  "$count line(s): $(tr '\n' '|' <<<"$journaled")" test "$count" -le 3
check "the log files keep every warning and error line of the stop" \
  "$logged new warning and error lines in the log files, ${summed:-0} summed up in the journal" \
  test "$logged" -eq "${summed:-0}"
inside systemctl stop vds-load-1 vds-load-2 2>/dev/null || true
inside systemctl reset-failed vds-load-1 vds-load-2 2>/dev/null || true

# Twenty stops, each under 50 ms.
# systemd's start limit (5 starts in 10 s) is reset before each start: twenty starts in a row
# are the test's doing, not a restart loop.
cursor=$(journal_cursor)
times=$(inside sh -c "for round in \$(seq 20); do
  systemctl reset-failed '$unit'
  systemctl start '$unit' && systemctl is-active --quiet '$unit' || { echo failed-start; continue; }
  start=\$(date +%s%N); systemctl stop '$unit'; echo \$(((\$(date +%s%N) - start) / 1000000))
done" | tr '\n' ' ')
# Judged by the service's own part, from systemd's SIGTERM to the end of its process, as the
# journal stamps them; systemctl's round trip adds systemd's own work and is shown beside it.
service_times=$(stop_times "$cursor")
slowest=$(tr ' ' '\n' <<<"$service_times" | grep . | sort -n | tail -1)
check "every stop in 20 takes under 50 ms" \
  "SIGTERM to the process's end, ms: $service_times(slowest ${slowest:-none}); systemctl stop, ms: $times" \
  test "$(wc -w <<<"$service_times")" = 20 -a "${times/failed-start/}" = "$times" -a "${slowest:-999}" -lt 50

# Restart.
service start
first=$(service_pid)
service restart
second=$(service_pid)
answer=$(inside vdsctl list > /dev/null 2>&1 && echo "vdsctl answers" || echo "vdsctl gets no answer")
check "restart" "main PID $first, then $second; $(inside systemctl is-active "$unit"); $answer" \
  test "$second" != "$first" -a "$second" != 0 -a "$(inside systemctl is-active "$unit")" = active -a "$answer" = "vdsctl answers"

# A failed start during installation: the admin learns why.
inside systemctl stop "$unit"
inside mkdir -p "/etc/systemd/system/$unit.d"
inside sh -c "printf '[Service]\nExecStartPre=/bin/sh -c \"echo start refused on purpose >&2; exit 1\"\n' > '/etc/systemd/system/$unit.d/refuse.conf'"
reinstalled=$(inside dpkg -i "$deb" 2>&1 || true)
check "a failed start during installation shows why" \
  "$(grep -m2 -E 'status=1/FAILURE|refused on purpose' <<<"$reinstalled" | sed 's/^ *//' | tr '\n' '|')" \
  grep -q 'ExecStartPre=.*status=1/FAILURE' <<<"$reinstalled"
inside rm -r "/etc/systemd/system/$unit.d"
inside systemctl daemon-reload
inside systemctl reset-failed "$unit" || true

# The unit that -i writes, for an executable in /opt and in a folder under /root.
for folder in /opt/vds-from-i /root/vds-from-i; do
  inside systemctl stop "$unit"
  inside mkdir -p "$folder"
  inside cp /usr/sbin/VantroseDirectoryService "$folder/"
  written=$(inside sh -c "cd '$folder' && ./VantroseDirectoryService -i" 2>&1 | grep . | tr '\n' ' ')
  service start || true
  active=$(inside systemctl is-active "$unit" || true)
  command=$(inside systemctl show -P ExecStart "$unit" | grep -o 'path=[^ ;]*')
  answer=$(inside vdsctl list > /dev/null 2>&1 && echo "vdsctl answers" || echo "vdsctl gets no answer")
  check "the unit from -i in $folder starts" "$written; $command; $active; $answer" \
    test "$active" = active -a "$answer" = "vdsctl answers"
  exposure=$(inside systemd-analyze security --no-pager "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for .*: //p')
  check "systemd-analyze security rates the unit from -i in $folder 2.0 or lower" "$exposure" \
    awk -v rating="${exposure%% *}" 'BEGIN { exit !(rating != "" && rating + 0 <= 2.0) }'
  inside systemctl stop "$unit"
  inside sh -c "cd '$folder' && ./VantroseDirectoryService -u" > /dev/null
  inside systemctl reset-failed "$unit" 2>/dev/null || true
  inside rm -r "$folder"
done

# Remove and purge leave nothing behind.
service start
inside dpkg -r vantrose-directory-service > /dev/null
left=$(inside sh -c "pgrep -c VantroseDirecto; ls /lib/systemd/system | grep -ci vantrose" 2>/dev/null | tr '\n' ' ' || true)
check "dpkg -r stops the service and takes the unit away" "processes, units: $left" test "$left" = "0 0 "
inside dpkg -P vantrose-directory-service > /dev/null
leftovers=$(inside sh -c "ls -d /var/lib/RozirEri /var/lib/private/RozirEri /var/lib/Quorvel /var/lib/private/Quorvel \
  /etc/sysctl.d/99-vantrose-directory-service.conf /etc/systemd/system/*.wants/Vantrose* 2>/dev/null;
  systemctl list-units --all --no-legend 'Vantrose*'" | tr '\n' ' ')
value=$(inside cat "$reserved")
check "dpkg -P leaves nothing behind" "${leftovers:-nothing}" test -z "$leftovers"
check "dpkg -P gives the ports back and keeps the administrator's" "$reserved: $value" test "$value" = 40000

echo "test-systemd.sh: checks took $((($(date +%s%N) - booted) / 1000000)) ms after the boot," \
  "$((($(date +%s%N) - began) / 1000000)) ms in all"
if ((failures)); then
  echo "test-systemd.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "test-systemd.sh: $(basename "$deb") passes under systemd"
