#!/bin/sh
# make-deb.sh -- build the Debian package tarmo-server from a built tree with Debian's tools (dpkg-deb, dpkg-shlibdeps).
#   make-deb.sh BUILD_DIR [OUT_DIR]    writes OUT_DIR/tarmo-server_VERSION_ARCH.deb and prints its path
set -eu

build=$(cd "${1:?build directory}" && pwd)
out=$(cd "${2:-$build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
  command -v "$tool" >/dev/null || { echo "make-deb: $tool is missing (package dpkg-dev)" >&2; exit 1; }
done

# The package version is the server's release without its letter: T.3.20.1 -> 3.20.1.
release=$("$build/TARMOServer" --version | sed -n 's/^TARMOServer - Release //p')
version=${release#*.}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

stage=$out/deb-stage
root=$stage/root
rm -rf "$stage"
mkdir -p "$stage/debian"
"$src/scripts/install-files.sh" "$build" "$root" /usr /lib/systemd/system

install -d -m 755 "$root/DEBIAN"
for f in postinst prerm postrm; do install -m 755 "$src/packaging/deb/$f" "$root/DEBIAN/$f"; done
install -m 644 "$src/packaging/deb/conffiles" "$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort | xargs md5sum) \
  > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/md5sums"

# The shared libraries the programs need, as Debian names their packages.
printf 'Source: tarmo-server\n\nPackage: tarmo-server\nArchitecture: any\n' > "$stage/debian/control"
programs="root/usr/sbin/TARMOServer"
[ -x "$root/usr/bin/tarmo-tap" ] && programs="$programs root/usr/bin/tarmo-tap"
depends=$(cd "$stage" && dpkg-shlibdeps -O $(for p in $programs; do printf ' -e%s' "$p"; done) |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

# libpcap is loaded at run time: recommended, not needed for serial lines and raw sockets.
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  -e "s/@PCAP@/libpcap0.8 | libpcap0.8t64/" "$src/packaging/deb/control.in" > "$root/DEBIAN/control"

deb=$out/tarmo-server_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
rm -rf "$stage"
echo "$deb"
