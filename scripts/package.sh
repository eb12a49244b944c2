#!/usr/bin/env bash
# Builds the Debian package of the service: package.sh [output folder, default build-release]
# -> vantrose-directory-service_<version>_amd64.deb with the service executable (/usr/sbin),
# vdsctl and vdsbench (/usr/bin), the systemd unit (/lib/systemd/system), its settings
# (/etc/default/vantrose-directory-service) and the README, and checks it with lintian when
# lintian is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

package=vantrose-directory-service
unit='Vantrose\x20Directory\x20Service.service'
version=$(sed -n 's/^project(VantroseDirectoryService VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }
architecture=$(dpkg --print-architecture)
output=${1:-build-release}
deb=$output/${package}_${version}_${architecture}.deb

scripts/setup.sh
scripts/build.sh Release build-release VantroseDirectoryService vdsctl vdsbench

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
install -d "$root/DEBIAN" "$root/usr/sbin" "$root/usr/bin" "$root/lib/systemd/system" \
  "$root/usr/share/doc/$package" "$root/etc/default"
install -m 755 -s build-release/VantroseDirectoryService "$root/usr/sbin/"
install -m 755 -s build-release/vdsctl build-release/vdsbench "$root/usr/bin/"

# The unit is the one the executable itself installs, pointed at /usr/sbin; the package's
# maintainer scripts enable it (the executable's link in multi-user.target.wants is dropped).
units=$stage/units
mkdir "$units"
installed=$(VDS_SYSTEMD_UNIT_DIR=$units build-release/VantroseDirectoryService -i:/usr/sbin 2>/dev/null)
[[ $installed == *"Service Installed Successfully"* ]] || { echo "package.sh: the unit was not written" >&2; exit 1; }
# The package's unit also reads the administrator's settings, when the file is there.
sed '/^ExecStart=/i EnvironmentFile=-/etc/default/'"$package" "$units/$unit" > "$units/packaged"
install -m 644 "$units/packaged" "$root/lib/systemd/system/$unit"
install -m 644 packaging/deb/default "$root/etc/default/$package"
echo "/etc/default/$package" > "$root/DEBIAN/conffiles"

install -m 644 README.md packaging/deb/copyright "$root/usr/share/doc/$package/"
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$package" "$version" "$version" "Vantrose Directory Service developers <vds@vantrose.invalid>" \
  "$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")" |
  gzip -9n > "$root/usr/share/doc/$package/changelog.gz"
install -m 755 packaging/deb/postinst packaging/deb/prerm packaging/deb/postrm "$root/DEBIAN/"

# The libraries' packages, as dpkg-shlibdeps finds them (it wants a debian/control to read).
mkdir -p "$stage/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$root/usr/sbin/VantroseDirectoryService" \
  "$root/usr/bin/vdsctl" "$root/usr/bin/vdsbench" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

cat > "$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $architecture
Maintainer: Vantrose Directory Service developers <vds@vantrose.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends, init-system-helpers (>= 1.54~)
Section: net
Priority: optional
Description: in-memory directory of the displays on a local network
 Display hosts announce and refresh their entries; clients ask for the list
 and get it pushed back in chunks; entries not refreshed for five minutes are
 purged. The service listens on TCP ports 53200 (requests) and 53201
 (callbacks), shows its status page, Prometheus metrics and health check on
 127.0.0.1:53202, and runs under systemd, sandboxed. The package also holds
 vdsctl, a command-line client, and vdsbench, a load generator.
CONTROL

mkdir -p "$output"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
# lintian's findings go to standard error; the last line on standard output is the package.
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >&2
else
  echo "package.sh: lintian is not installed (apt-get install lintian); the package was not checked" >&2
fi
echo "$deb"
