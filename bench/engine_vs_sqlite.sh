#!/usr/bin/env bash
# The engine's everyday paths beside SQLite (bench/zfEngineVsSqlite.cpp): insert in commits of 1,
# 100 and 10,000 records, a storage-order read, a read through the unique index (each also through
# batch reads), 100,000 random lookups by the key, 10,000 modifies and 10,000 deletes; both record
# engines, with and without memos; each size in SIZES. SQLite is the library built from
# ../shared/bench/sqlite/'s amalgamation (the program is linked against the system's libsqlite3 and
# loads this one instead through LD_LIBRARY_PATH; it prints the version it runs with),
# synchronous=OFF, locking_mode=EXCLUSIVE (the engine's side opens exclusive), its cache_size the
# engine's memory limit (CACHE_MIB sets both). Every read and
# what the modifies and deletes left are checked on both sides against the records (an
# order-sensitive digest); a mismatch stops the script with the program's lines.
#
#   bench/engine_vs_sqlite.sh [RECORDS]     (one size; default the sizes 100000 and 1000000)
# Environment: BUILD (release build folder, default build/release), RUNS (runs per shape, the best
# kept per path; default 3), RUNS_LARGE (runs per shape at a million records and more; default RUNS), SHAPES (default "static static-memo variable variable-memo"), INSERT1
# (caps the records of the commit-of-1 insert), SQLITELIB (a folder holding libsqlite3.so.0;
# default $TMPDIR/sqlite-3.50.4-lib, built when missing; "system" keeps the system's library);
# FAILSAFE=1, SQLITE_SYNC and PREFILL (passed on to the program: durable commits, insert-1 and insert-100
# only, insert-1's commits by turns, PREFILL records put in each table first).
# Per shape and size: the best ns/record of each path on both sides, and the median over the runs
# of each run's own ratio (both sides of a path run back to back in one run, so a run's ratio is
# taken with the machine in one state), by wall time and by the process's processor time (cpu:
# every thread's, so the engine's flush thread counts too); then one line per headline
# figure: "figure <shape>-<path>-<size> <ns> ns/record", "ratio <shape>-<path>-<size> <sqlite/engine>"
# (above 1: this engine is faster), "cpuratio <shape>-<path>-<size> <sqlite/engine>" (the medians of
# the runs' ratios by processor time) and, with two sizes, "ratio flat-<shape>-<path> <small/large>"
# (the time per record at the small size over that at the large one; 1 is flat, 0.8 is 25% slower
# per record at the large size). With PROFILE="shape:path ..." and perf installed, one more run of
# the engine side per entry at the last size is sampled during that path only, and the functions that
# took most of its time are listed (where the time goes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build/release}
prog=$build/bench/zfEngineVsSqlite
runs=${RUNS:-3}
shapes=${SHAPES:-static static-memo variable variable-memo}
sizes=${1:-100000 1000000}
[ -x "$prog" ] || { echo "missing $prog: cmake --preset release && cmake --build --preset release --target zfEngineVsSqlite" >&2; exit 1; }
sqlitedir=$root/../shared/bench/sqlite
[ -d "$sqlitedir" ] || sqlitedir=/work/shared/bench/sqlite
lib=${SQLITELIB:-${TMPDIR:-/tmp}/sqlite-3.50.4-lib}
if [ "$lib" != system ]; then
  if [ ! -f "$lib/libsqlite3.so.0" ]; then
    mkdir -p "$lib"
    tmp=$(mktemp -d)
    python3 -c "import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])" \
      "$sqlitedir/sqlite-amalgamation-3500400.zip" "$tmp"
    gcc -O2 -fPIC -shared -Wl,-soname,libsqlite3.so.0 "$tmp/sqlite-amalgamation-3500400/sqlite3.c" \
      -lm -o "$lib/libsqlite3.so.0"
    rm -rf "$tmp"
  fi
  export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/engine_vs_sqlite.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "sizes: $sizes; runs: $runs; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
declare -A best sqbest runratios cpuratios
# The median of the numbers in $1.
median() { echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2}'; }
paths="insert-1 insert-100 insert-10000 read-storage read-index read-storage-batch read-index-batch lookup modify delete"
# FAILSAFE=1: the program times the durable commits alone, and names their figures "<shape>-failsafe".
suffix=
if [ "${FAILSAFE:-}" = 1 ]; then suffix=-failsafe paths="insert-1 insert-100"; fi
for size in $sizes; do
  for shape in $shapes; do
    engine=${shape%-memo}
    memo=nomemo
    [ "$shape" != "$engine" ] && memo=memo
    echo
    echo "== $shape, $size records"
    r=$runs
    [ "$size" -ge 1000000 ] && r=${RUNS_LARGE:-$runs}
    for i in $(seq 1 "$r"); do
      out=$("$prog" "$size" "$engine" "$memo" "$work/run" 2>&1) || { echo "$out" >&2; exit 1; }
      echo "$out" | grep -v '^figure\|^ratio [sv]\|^cpu \|^cpuratio [sv]' | sed 's/^/  /'
      line="  run $i:"
      for p in $paths; do
        e=$(echo "$out" | sed -n "s/^figure $shape$suffix-$p \([0-9.]*\) .*/\1/p")
        s=$(echo "$out" | sed -n "s/^figure sqlite-$shape$suffix-$p \([0-9.]*\) .*/\1/p")
        k="$shape-$p-$size"
        if [ -z "${best[$k]:-}" ] || [ "$(echo "$e < ${best[$k]}" | bc)" = 1 ]; then best[$k]=$e; fi
        if [ -z "${sqbest[$k]:-}" ] || [ "$(echo "$s < ${sqbest[$k]}" | bc)" = 1 ]; then sqbest[$k]=$s; fi
        runratios[$k]="${runratios[$k]:-} $(echo "scale=2; $s / $e" | bc)"
        c=$(echo "$out" | sed -n "s/^cpuratio $shape$suffix-$p \([0-9.]*\)$/\1/p")
        cpuratios[$k]="${cpuratios[$k]:-} $c"
        line="$line $p $e/$s"
      done
      echo "$line  (ns/record, engine/sqlite)"
    done
  done
done
for entry in ${PROFILE:-}; do
  command -v perf >/dev/null || break
  shape=${entry%%:*} p=${entry#*:}
  engine=${shape%-memo}
  memo=nomemo
  [ "$shape" != "$engine" ] && memo=memo
  size=${sizes##* }
  rm -f "$work/ctl" && mkfifo "$work/ctl"
  echo
  echo "== where the time goes: $shape $p, $size records (self time, then callers' share)"
  ZF_PERF_CTL=$work/ctl ZF_PERF_PATH=$p perf record -D -1 --control "fifo:$work/ctl" -F 999 -g \
    -o "$work/perf.data" "$prog" "$size" "$engine" "$memo" "$work/run" >/dev/null 2>&1 || true
  perf report -i "$work/perf.data" --no-children --sort sym -g none --percent-limit 2 2>/dev/null |
    grep '%' | head -20 | sed 's/^/    /'
  perf report -i "$work/perf.data" --children --sort sym -g none --percent-limit 8 2>/dev/null |
    grep '%' | grep 'zf::' | head -25 | sed 's/^/    /'
done
echo
printf "%-16s %-14s %10s %10s %8s %10s %10s\n" shape path engine sqlite ratio run-median cpu-median
for size in $sizes; do
  for shape in $shapes; do
    for p in $paths; do
      k="$shape-$p-$size"
      printf "%-16s %-14s %10s %10s %8s %10s %10s  (%s)\n" "$shape" "$p" "${best[$k]}" "${sqbest[$k]}" \
        "$(echo "scale=2; ${sqbest[$k]} / ${best[$k]}" | bc)" "$(median "${runratios[$k]}")" \
        "$(median "${cpuratios[$k]}")" "$size"
    done
  done
done
for size in $sizes; do
  for shape in $shapes; do
    for p in $paths; do
      k="$shape-$p-$size"
      echo "figure $k ${best[$k]} ns/record"
      echo "figure sqlite-$k ${sqbest[$k]} ns/record"
      echo "ratio $k $(echo "scale=2; ${sqbest[$k]} / ${best[$k]}" | bc)"
      echo "ratio run-median-$k $(median "${runratios[$k]}")"
      echo "cpuratio $k $(median "${cpuratios[$k]}")"
    done
  done
done
set -- $sizes
if [ $# -ge 2 ]; then
  small=$1
  large=${!#}
  for shape in $shapes; do
    for p in $paths; do
      echo "ratio flat-$shape-$p $(echo "scale=2; ${best[$shape-$p-$small]} / ${best[$shape-$p-$large]}" | bc)"
    done
  done
fi
