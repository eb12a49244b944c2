#!/usr/bin/env bash
# PID 1 of the throw-away container of scripts/test-systemd.sh, started by unshare in fresh
# PID, mount, UTS, IPC, network and cgroup namespaces: builds the container's root from an
# overlay over / (all changes land in a tmpfs and vanish with it) and hands over to systemd.
# Nothing is mounted outside the container's own mount namespace.
set -euo pipefail
scratch=$1
root=$scratch/root

mount -t tmpfs -o mode=700 layers "$scratch/layers"
mkdir "$scratch/layers/upper" "$scratch/layers/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$root"

# /proc with /proc/sys read-only, so that systemd cannot raise host-wide limits; only the
# container's own network settings (its own network namespace) stay writable.
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys"
mount --bind "$root/proc/sys/net" "$root/proc/sys/net"
mount -o remount,bind,ro,nosuid,nodev,noexec "$root/proc/sys"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid,noexec dev "$root/dev"
for device in null zero full random urandom tty; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"

# Units the host enabled stay out; so does the policy that forbids starts in chroots.
rm -rf "$root"/etc/systemd/system/*.wants
rm -f "$root/usr/sbin/policy-rc.d"
# What a container cannot or must not do: devices, consoles, the clock, the host's network
# and kernel settings.
for unit in systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket \
  systemd-udev-trigger.service systemd-udev-settle.service getty@.service console-getty.service \
  serial-getty@.service getty.target systemd-timesyncd.service systemd-networkd.service \
  systemd-networkd.socket systemd-networkd-wait-online.service systemd-sysctl.service \
  systemd-modules-load.service kmod-static-nodes.service systemd-binfmt.service \
  proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount systemd-journald-audit.socket \
  auditd.service systemd-remount-fs.service systemd-firstboot.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
echo vds-systemd-test > "$root/etc/hostname"

cd "$root"
mkdir -p .host
pivot_root . .host
umount -l /.host
exec env -i container=vds-systemd-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd
