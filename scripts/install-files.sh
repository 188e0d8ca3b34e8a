#!/bin/sh
# install-files.sh -- install the server, tarmo-tap, their manual pages, the service unit and its defaults file.
# Used by `make install` and, into a staging tree, by `make deb`, so both hold the same files.
#   install-files.sh BUILD_DIR [DESTDIR] [PREFIX] [UNITDIR]
set -eu

build=${1:?build directory}
destdir=${2:-}
prefix=${3:-/usr/local}
unitdir=${4:-$prefix/lib/systemd/system}
src=$(cd "$(dirname "$0")/.." && pwd)

[ -x "$build/TARMOServer" ] || { echo "install-files: $build/TARMOServer is not built" >&2; exit 1; }

sbindir=$prefix/sbin
d() { install -d -m 755 "$destdir$1"; }
d "$sbindir"
d "$prefix/bin"
d "$prefix/share/man/man8"
d "$prefix/share/man/man1"
d "$prefix/share/doc/tarmo-server"
d "$unitdir"
d /etc/default

# Stripped: the build keeps its symbols, the installed programs need none.
program() {
  install -m 755 "$1" "$2"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2"
}
program "$build/TARMOServer" "$destdir$sbindir/TARMOServer"
if [ -x "$build/tarmo-tap" ]; then
  program "$build/tarmo-tap" "$destdir$prefix/bin/tarmo-tap"
fi
gzip -9n -c "$src/packaging/TARMOServer.8" > "$destdir$prefix/share/man/man8/TARMOServer.8.gz"
chmod 644 "$destdir$prefix/share/man/man8/TARMOServer.8.gz"
if [ -f "$src/tools/tap/tarmo-tap.1" ]; then
  gzip -9n -c "$src/tools/tap/tarmo-tap.1" > "$destdir$prefix/share/man/man1/tarmo-tap.1.gz"
  chmod 644 "$destdir$prefix/share/man/man1/tarmo-tap.1.gz"
fi
install -m 644 "$src/packaging/copyright" "$destdir$prefix/share/doc/tarmo-server/copyright"
gzip -9n -c "$src/packaging/changelog" > "$destdir$prefix/share/doc/tarmo-server/changelog.gz"
chmod 644 "$destdir$prefix/share/doc/tarmo-server/changelog.gz"

# The unit names the program where it was installed.
sed "s|@SBINDIR@|$sbindir|g" "$src/packaging/tarmo-server.service.in" > "$destdir$unitdir/tarmo-server.service"
chmod 644 "$destdir$unitdir/tarmo-server.service"

# A defaults file already there holds the site's settings: it is kept.
defaults=$destdir/etc/default/tarmo-server
if [ -e "$defaults" ]; then
  echo "install-files: $defaults kept; the shipped one is $destdir$prefix/share/doc/tarmo-server/tarmo-server.default"
  install -m 644 "$src/packaging/tarmo-server.default" "$destdir$prefix/share/doc/tarmo-server/tarmo-server.default"
else
  install -m 644 "$src/packaging/tarmo-server.default" "$defaults"
fi
