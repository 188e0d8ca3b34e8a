#!/bin/sh
# package_test.sh -- checks of the Debian package, the service units, tarmo-tap's extcap link and `make install`, one case per call.
#   package_test.sh CASE BUILD_DIR WORK_DIR
# Exit 0 passed, 1 failed, 77 skipped (a tool that is truly missing, said why).
set -eu

case_name=${1:?case}
build=$(cd "${2:?build directory}" && pwd)
work=${3:?work directory}
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)

fail() { echo "FAILED: $*" >&2; exit 1; }
need() {
  command -v "$1" >/dev/null || { echo "SKIPPED: $1 is not installed (Debian package $2)"; exit 77; }
}
the_deb() {
  deb=$(ls "$work"/tarmo-server_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package in $work: the Package.Build test makes it"
  echo "$deb"
}
# The package's files in a fresh directory.
extract() {
  x=$work/x-$case_name
  rm -rf "$x"
  dpkg-deb -x "$(the_deb)" "$x"
  echo "$x"
}

# Wireshark's extcap folder this build installs into (cmake/TarmoInstall.cmake).
extcap_dir() {
  sed -n 's/^TARMO_EXTCAP_DIR:PATH=//p' "$build/CMakeCache.txt"
}

case $case_name in
build)
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  rm -f "$work"/tarmo-server_*.deb
  "$src/scripts/make-deb.sh" "$build" "$work"
  ;;

unit-verifies)
  need systemd-analyze systemd
  need dpkg-deb dpkg
  x=$(extract)
  unit=$x/lib/systemd/system/tarmo-server.service
  [ -f "$unit" ] || fail "no unit in the package"
  grep -qx 'ExecStart=/usr/sbin/TARMOServer $TARMO_SERVER_ARGS' "$unit" || fail "ExecStart does not run /usr/sbin/TARMOServer"
  # The unit as shipped, its program looked for where the package was
  # extracted and its manual page in the package's own pages.
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$x/usr/sbin/|" "$unit" > "$work/verify/tarmo-server.service"
  out=$(cd "$work/verify" && MANPATH=$x/usr/share/man systemd-analyze verify "$work/verify/tarmo-server.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  # Unknown keys and bad values are only warned about: any word from it is a fault.
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;

lintian)
  need lintian lintian
  # Errors fail the package; warnings and notes are shown.
  lintian --fail-on error --no-tag-display-limit "$(the_deb)" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error "$(the_deb)" >/dev/null 2>&1 || fail "lintian reports errors"
  ;;

extracted-programs-run)
  need dpkg-deb dpkg
  x=$(extract)
  want=$("$build/TARMOServer" --version)
  got=$("$x/usr/sbin/TARMOServer" --version) || fail "the extracted TARMOServer --version failed"
  [ "$got" = "$want" ] || fail "extracted --version says '$got', not '$want'"
  case $got in "TARMOServer - Release T."*) ;; *) fail "no release line: $got" ;; esac
  if [ -x "$build/tarmo-tap" ]; then
    "$x/usr/bin/tarmo-tap" --help >/dev/null || fail "the extracted tarmo-tap --help failed"
  fi
  for f in etc/default/tarmo-server etc/tarmo-tap/example.conf usr/share/man/man8/TARMOServer.8.gz usr/share/man/man1/tarmo-tap.1.gz \
    usr/share/doc/tarmo-server/copyright usr/share/doc/tarmo-server/changelog.gz; do
    [ -f "$x/$f" ] || fail "the package lacks $f"
  done
  # The defaults file is the site's: an upgrade must not overwrite it.
  dpkg-deb -I "$(the_deb)" conffiles | grep -qx /etc/default/tarmo-server || fail "/etc/default/tarmo-server is no conffile"
  # What the unit runs reads the defaults file's variable.
  grep -q '^TARMO_SERVER_ARGS=' "$x/etc/default/tarmo-server" || fail "the defaults file sets no TARMO_SERVER_ARGS"
  ;;

install-under-prefix)
  need dpkg-deb dpkg
  d=$work/destdir
  rm -rf "$d"
  # What `make install` runs, on the programs already built.
  DESTDIR=$d cmake --install "$build" --prefix /opt/tarmo >/dev/null || fail "cmake --install"
  unit=$d/opt/tarmo/lib/systemd/system/tarmo-server.service
  grep -qx 'ExecStart=/opt/tarmo/sbin/TARMOServer $TARMO_SERVER_ARGS' "$unit" || fail "the unit does not run the installed program"
  "$d/opt/tarmo/sbin/TARMOServer" --version >/dev/null || fail "the installed program does not run"
  # The same files as the package, but for the prefix.
  x=$(extract)
  (cd "$x" && find . -type f | sed -e 's|^\./usr/|./PREFIX/|' -e 's|^\./lib/systemd/|./PREFIX/lib/systemd/|' | sort) > "$work/deb.list"
  (cd "$d" && find . -type f | sed 's|^\./opt/tarmo/|./PREFIX/|' | sort) > "$work/install.list"
  diff -u "$work/deb.list" "$work/install.list" || fail "make install and the package hold different files"
  # A second install keeps the site's defaults file.
  echo 'TARMO_SERVER_ARGS="--portno 1800"' > "$d/etc/default/tarmo-server"
  DESTDIR=$d cmake --install "$build" --prefix /opt/tarmo >/dev/null || fail "second cmake --install"
  grep -qx 'TARMO_SERVER_ARGS="--portno 1800"' "$d/etc/default/tarmo-server" || fail "make install overwrote the defaults file"
  ;;

maintainer-scripts)
  # Each command the scripts call is a stub that records its arguments.
  stubs=$work/stubs
  rm -rf "$stubs"
  mkdir -p "$stubs"
  for c in getent adduser deb-systemd-helper deb-systemd-invoke systemctl; do
    cat > "$stubs/$c" <<EOF
#!/bin/sh
echo "$c \$*" >> "$work/calls"
case "$c \$*" in
  "getent passwd tarmo") exit \${STUB_USER_EXISTS:-1} ;;
  "deb-systemd-helper --quiet was-enabled "*) exit \${STUB_WAS_DISABLED:-0} ;;
esac
exit 0
EOF
    chmod 755 "$stubs/$c"
  done
  if [ -d /run/systemd/system ]; then systemd=yes; else systemd=no; fi
  run() {
    rm -f "$work/calls"
    touch "$work/calls"
    PATH=$stubs:/usr/sbin:/usr/bin:/sbin:/bin sh -e "$src/packaging/deb/$1" "$2" ${3:+"$3"} || fail "$1 $2 $3 failed"
  }
  expect() {
    printf '%s\n' "$@" | sed '/^$/d' > "$work/expected"
    diff -u "$work/expected" "$work/calls" || fail "$label: other calls than expected"
  }
  reload=""
  [ $systemd = yes ] && reload="systemctl --system daemon-reload"

  label="first installation"
  export STUB_USER_EXISTS=1 STUB_WAS_DISABLED=0
  run postinst configure ""
  expect "getent passwd tarmo" \
    "adduser --quiet --system --group --no-create-home --home /nonexistent tarmo" \
    "adduser --quiet tarmo dialout" \
    "deb-systemd-helper unmask tarmo-server.service" \
    "deb-systemd-helper --quiet was-enabled tarmo-server.service" \
    "deb-systemd-helper enable tarmo-server.service" \
    "$reload"

  label="upgrade of a disabled service"
  restart=""
  [ $systemd = yes ] && restart="deb-systemd-invoke try-restart tarmo-server.service"
  export STUB_USER_EXISTS=0 STUB_WAS_DISABLED=1
  run postinst configure 3.20.0
  expect "getent passwd tarmo" \
    "adduser --quiet tarmo dialout" \
    "deb-systemd-helper unmask tarmo-server.service" \
    "deb-systemd-helper --quiet was-enabled tarmo-server.service" \
    "deb-systemd-helper update-state tarmo-server.service" \
    "$reload" "$restart"

  label="removal"
  stop=""
  [ $systemd = yes ] && stop="deb-systemd-invoke stop tarmo-server.service"
  run prerm remove
  expect "$stop"
  run postrm remove
  expect "$reload" "deb-systemd-helper mask tarmo-server.service"

  label="purge"
  run postrm purge
  expect "deb-systemd-helper purge tarmo-server.service" "deb-systemd-helper unmask tarmo-server.service"
  ;;

tap-unit-verifies)
  need systemd-analyze systemd
  need dpkg-deb dpkg
  x=$(extract)
  unit=$x/lib/systemd/system/tarmo-tap@.service
  [ -f "$unit" ] || fail "no tarmo-tap@.service in the package"
  exec_line=$(grep '^ExecStart=' "$unit")
  case $exec_line in
    "ExecStart=/usr/bin/tarmo-tap --reconnect "*" -w /var/lib/tarmo-tap/%i/%i.pcapng -- \${TAP_HOST} \${TAP_CONFIG}") ;;
    *) fail "ExecStart does not record with --reconnect into the site's folder: $exec_line" ;;
  esac
  for line in 'EnvironmentFile=/etc/tarmo-tap/%i.conf' 'DynamicUser=yes' 'StateDirectory=tarmo-tap/%i' \
    'ProtectSystem=strict' 'ProtectHome=yes' 'NoNewPrivileges=yes' 'CapabilityBoundingSet='; do
    grep -qx "$line" "$unit" || fail "the recorder's unit lacks $line"
  done
  # Every setting the unit reads is described in the example.
  conf=$x/etc/tarmo-tap/example.conf
  [ -f "$conf" ] || fail "no /etc/tarmo-tap/example.conf"
  for v in $(echo "$exec_line" | grep -o '\$[{]*TAP_[A-Z_]*' | tr -d '${' | sort -u); do
    grep -q "^#$v=" "$conf" || fail "example.conf does not show $v"
  done
  ! grep -q "^[^#]" "$conf" || fail "example.conf sets something; it should only show"
  dpkg-deb -I "$(the_deb)" conffiles | grep -qx /etc/tarmo-tap/example.conf || fail "example.conf is no conffile"
  # An instance of the template as shipped, its program where the package was extracted.
  mkdir -p "$work/verify-tap"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$x/usr/bin/|" "$unit" > "$work/verify-tap/tarmo-tap@.service"
  out=$(cd "$work/verify-tap" && MANPATH=$x/usr/share/man systemd-analyze verify "$work/verify-tap/tarmo-tap@site1.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;

extcap-link)
  need dpkg-deb dpkg
  x=$(extract)
  dir=$(extcap_dir)
  [ -n "$dir" ] || fail "the build names no extcap folder"
  link=$x$dir/tarmo-tap
  [ -L "$link" ] || fail "no link $dir/tarmo-tap in the package"
  case $(readlink "$link") in /*) fail "the link within /usr is not relative: $(readlink "$link")" ;; esac
  [ "$(cd "$(dirname "$link")" && realpath "$(readlink "$link")")" = "$(realpath "$x/usr/bin/tarmo-tap")" ] ||
    fail "$dir/tarmo-tap does not lead to /usr/bin/tarmo-tap"
  # Wireshark runs what it finds there with its queries.
  "$link" --extcap-interfaces | grep -q '^interface {value=tarmo-tap}' || fail "the link does not answer --extcap-interfaces"
  # make install under another prefix links to the program there.
  d=$work/destdir-extcap
  rm -rf "$d"
  DESTDIR=$d cmake --install "$build" --prefix /opt/tarmo >/dev/null || fail "cmake --install"
  [ "$(readlink "$d$dir/tarmo-tap")" = /opt/tarmo/bin/tarmo-tap ] || fail "make install's link: $(readlink "$d$dir/tarmo-tap")"
  grep -q '^ExecStart=/opt/tarmo/bin/tarmo-tap ' "$d/opt/tarmo/lib/systemd/system/tarmo-tap@.service" ||
    fail "the recorder's unit does not run the installed program"
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo "passed: $case_name"
