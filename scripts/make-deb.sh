#!/bin/sh
# make-deb.sh -- build the Debian package tarmo-server from a built tree with its install rules and Debian's tools (dpkg-deb, dpkg-shlibdeps).
#   make-deb.sh BUILD_DIR [OUT_DIR]    writes OUT_DIR/tarmo-server_VERSION_ARCH.deb and prints its path
set -eu

build=$(cd "${1:?build directory}" && pwd)
out=$(cd "${2:-$build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
  command -v "$tool" >/dev/null || { echo "make-deb: $tool is missing (package dpkg-dev)" >&2; exit 1; }
done

# The project's version, as configured (CMakeLists.txt): no program of the
# build is run, so it holds for a cross build too.
[ -f "$build/TarmoVersion.txt" ] || { echo "make-deb: $build/TarmoVersion.txt is missing: configure the build first" >&2; exit 1; }
version=$(cat "$build/TarmoVersion.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

stage=$out/deb-stage
root=$stage/root
rm -rf "$stage"
mkdir -p "$stage/debian"
# The files of `make install`, for prefix /usr; the unit goes where Debian 12
# keeps units, /lib/systemd/system (its ExecStart names /usr/sbin).
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
mkdir -p "$root/lib/systemd"
mv "$root/usr/lib/systemd/system" "$root/lib/systemd/system"
rmdir "$root/usr/lib/systemd" "$root/usr/lib" 2>/dev/null || true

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
