#!/bin/sh
# wine-run.sh -- runs one program of the Windows build under wine, in the build tree's own wine prefix.
#
#   wine-run.sh WINEDIR PROGRAM [ARGUMENTS...]   run PROGRAM (a .exe) under wine
#   wine-run.sh WINEDIR --stop                   end the wine server of that prefix
#
# WINEDIR (in the build tree) holds the prefix (WINEDIR/prefix) and the links
# that the COM ports COM2..COM16 stand for (WINEDIR/com/COMn): a test points
# a link at its pseudo-terminal before it starts the server. COM1 is left to
# wine, which maps it to the machine's console.
#
# Wine's traps, handled here: wine64 is not on PATH; the first wine call
# starts background services that keep its output pipe open, so the wine
# server and its services are started first with their output to /dev/null; the port map is read
# when the wine server starts, so it is written first and that server ended.
set -eu

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
[ $# -ge 2 ] || { echo "usage: $0 WINEDIR PROGRAM [ARGUMENTS...] | WINEDIR --stop" >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir/com"
dir=$(cd "$dir" && pwd)
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "$1" = "--stop" ]; then
  [ -d "$WINEPREFIX" ] && "$WINESERVER" -k 2>/dev/null || true
  exit 0
fi

prefix_make() {
  rm -rf "$WINEPREFIX"
  # Everything here writes to /dev/null, so the services this starts hold no pipe.
  "$WINE" wineboot -i >/dev/null 2>&1 </dev/null
  reg="$dir/ports.reg"
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n' >"$reg"
  n=2
  while [ $n -le 16 ]; do
    [ -e "$dir/com/COM$n" ] || ln -sfn /dev/null "$dir/com/COM$n"
    printf '"COM%d"="%s"\n' $n "$dir/com/COM$n" >>"$reg"
    n=$((n + 1))
  done
  "$WINE" regedit /S "$reg" >/dev/null 2>&1 </dev/null
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  touch "$dir/ready"
}

# A new wine server gets its services started at once, by a program that
# writes to /dev/null and stays (WINEDIR/../wine-keeper.exe, an hour at most
# or until --stop), so that no later program lends them its output pipe.
# The server outlives the last program by a minute.
(
  flock 9
  [ -f "$dir/ready" ] || prefix_make 9>&-
  if "$WINESERVER" -p60 >/dev/null 2>&1 </dev/null 9>&-; then
    keeper="$dir/../wine-keeper.exe"
    if [ -f "$keeper" ]; then
      setsid "$WINE" "$keeper" 3600 >/dev/null 2>&1 </dev/null 9>&- &
    fi
    "$WINE" wineboot >/dev/null 2>&1 </dev/null 9>&- || true
  fi
) 9>"$dir/lock"
exec "$WINE" "$@"
