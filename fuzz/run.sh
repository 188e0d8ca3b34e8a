#!/bin/sh
# run.sh -- runs each fuzz target over its seed corpus and regression inputs: a fixed number of runs, or for a time.
# Usage: fuzz/run.sh BUILD_DIR RUNS SECONDS TARGET...   (SECONDS 0: stop after RUNS runs)
set -eu

build=$1 runs=$2 seconds=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

for t in "$@"; do
  exe="$build/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz: $exe not built" >&2; exit 1; }
  # New inputs go to a work directory, never into the committed corpus.
  work="$build/work/$t"
  # A fixed-length run starts from the committed inputs alone, so it takes the same time every time.
  [ "${FUZZ_WORK_FRESH:-0}" = 1 ] && rm -rf "$work"
  mkdir -p "$work" "$build/artifacts"
  dirs="$work"
  for d in "$here/corpus/$t" "$here/regressions/$t"; do
    [ -d "$d" ] && dirs="$dirs $d"
  done
  # Inputs larger than the receive area are what the frame and receive targets are about.
  case $t in
    frame_scanner|client_receive|config_message) maxlen=70000 ;;
    *) maxlen=4096 ;;
  esac
  if [ "$seconds" -gt 0 ]; then limit="-max_total_time=$seconds"; else limit="-runs=$runs"; fi
  echo "fuzz: $t ($limit)"
  # shellcheck disable=SC2086
  "$exe" $limit -max_len=$maxlen -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" $dirs >"$build/fuzz_$t.log" 2>&1 || {
    echo "fuzz: $t FAILED; see $build/fuzz_$t.log and $build/artifacts/" >&2
    tail -n 40 "$build/fuzz_$t.log" >&2
    exit 1
  }
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$build/fuzz_$t.log" | tr '\n' ' '
  echo
done
