#!/usr/bin/env bash
# The whole recovery program (zfRecover --headless) against SQLite's `.recover`, timed in one run on
# four table shapes (SHAPES, default "memo memo3 shuffled independent"):
# - memo:        `zftable make-log` (ID, stamp, level, text; a 40-6000 byte memo on one record in
#                five; about 793 MB at 1M records), beside ../shared/bench/sqlite/recover-bench-memo.sh;
# - memo3:       the same at three times the records;
# - shuffled:    `make-log --shuffled --memo-every 0` (records of about 104 bytes, an Int32 ID in
#                random order, storage order unrelated to the ID index), beside
#                ../shared/bench/sqlite/recover-bench.sh's table of ~100-byte rows;
# - independent: `make-log --layout independent` (the variable record engine with Smart
#                compression, IDs in storage order, both index trees left to the recover to build,
#                trailing zero blocks), beside the same SQLite table;
# - plain:       (on request) no memos, every 7th record in storage order deleted and a new one
#                inserted into its slot, beside the same SQLite table.
# Every program run works on a fresh copy of the table, synced before the run. Each shape runs RUNS times (default 3); with
# BEFORE naming another build's zfRecover, a run of it follows each run of this build. Per run:
# seconds, rows/s, MB/s, peak RSS, user and system seconds; then the ratio of the best run to the
# best SQLite run (SQLite's rows/s as its script prints them; SQLite runs once per script and record
# count, RUNS times, its best kept for every shape beside it). When zfRecoverBench is built, the
# window's driver runs once more per shape with a cache budget of 64 MiB for its peak RSS. With
# PROFILE=1 and perf installed, one more run of this build per shape is sampled and the functions
# that took most of its time are listed (where the time goes). The run ends with one line per
# headline figure: best rows/s and peak RSS per shape (this build and BEFORE), the ratios to SQLite,
# and the time per record of memo3 over that of memo.
#
#   bench/recover_vs_sqlite.sh [RECORDS]        (default 1000000; e.g. 200000 for a quick run)
# Environment: BUILD (the release build folder, default build/release), BEFORE, RUNS, SHAPES, SQLITE
# (the shell; default $TMPDIR/sqlite3-recover, built with ../shared/bench/sqlite/build.sh when
# missing; "none" leaves SQLite out), PROFILE=1, KEEP=1 keeps the work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
n=${1:-1000000}
runs=${RUNS:-3}
shapes=${SHAPES:-memo memo3 shuffled independent}
build=${BUILD:-$root/build/release}
exe=$build/zfRecover
zftable=$build/tools/zftable
driver=$build/bench/zfRecoverBench
before=${BEFORE:-}
sqlitedir=$root/../shared/bench/sqlite
[ -d "$sqlitedir" ] || sqlitedir=/work/shared/bench/sqlite
sqlite=${SQLITE:-${TMPDIR:-/tmp}/sqlite3-recover}
for f in "$exe" "$zftable"; do
  [ -x "$f" ] || { echo "missing $f: cmake --preset release && cmake --build --preset release --target zfRecover zftable" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/recover_vs_sqlite.XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

echo "records: $n; runs: $runs; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

# One headless run of $1 on a copy of $2: "seconds rssMiB user system recovered failed exit". The
# copy is on the device before the run starts, as a user's table is: its writing is not the run's.
run_program() {
  local prog=$1 src=$2 d
  d=$(mktemp -d "$work/run.XXXXXX")
  cp "$src" "$d/"
  sync -f "$d/$(basename "$src")"
  local rc=0
  /usr/bin/time -f "%e %M %U %S" -o "$d/time" "$prog" --headless "$d/$(basename "$src")" >"$d/out" 2>&1 || rc=$?
  local e m u s rec fail
  # A run that exits non-zero makes time(1) write a line of its own before the figures.
  read -r e m u s < <(tail -n 1 "$d/time")
  rec=$(sed -n 's/.*Out of .* records \([0-9]*\) have been recovered and \([0-9]*\) have failed.*/\1 \2/p' "$d/out")
  [ -n "$rec" ] || rec="0 0"
  echo "$e $((m / 1024)) $u $s $rec $rc"
  rm -rf "$d"
}

# With PROFILE=1: one sampled run of this build on a copy of $1, its busiest functions (self time).
run_profile() {
  local src=$1 d
  [ "${PROFILE:-0}" = 1 ] && command -v perf >/dev/null || return 0
  d=$(mktemp -d "$work/profile.XXXXXX")
  cp "$src" "$d/"
  if perf record -F 999 -g -o "$d/perf.data" "$exe" --headless "$d/$(basename "$src")" >/dev/null 2>&1; then
    echo "  where the time goes (one sampled run; self time, then the callers' share of the walk and the build):"
    perf report -i "$d/perf.data" --no-children --sort sym -g none --percent-limit 1.5 2>/dev/null |
      grep '%' | head -25 | sed 's/^/    /'
    perf report -i "$d/perf.data" --children --sort sym -g none 2>/dev/null | grep '%' |
      grep -E 'RecoverContainer::(Walk|BuildDeferredKeys|CloseGroup)$|stcBlobCopy$|TzfFlushList::Flush$|__libc_pwrite$|__libc_pread$|asm_exc_page_fault$' |
      sed 's/^/    /'
  fi
  rm -rf "$d"
}

# The driver's peak RSS (MiB) with a 64 MiB cache budget on a copy of $1, or "-".
run_small() {
  local src=$1 d
  [ -x "$driver" ] || { echo "-"; return; }
  d=$(mktemp -d "$work/small.XXXXXX")
  cp "$src" "$d/"
  /usr/bin/time -f "%M" -o "$d/time" "$driver" --run "$d/$(basename "$src")" 64 >/dev/null 2>&1 || true
  echo $(($(tail -n 1 "$d/time") / 1024))
  rm -rf "$d"
}

# SQLite's script $1 (recover-bench.sh or recover-bench-memo.sh) at $2 rows: its rows/s, or 0.
run_sqlite() {
  local out
  out=$("$sqlitedir/$1" "$sqlite" "$2" 2>/dev/null | tail -1) || true
  echo "  sqlite: $out" >&2
  echo "$out" | sed -n 's/^[^:]*: \([0-9]*\) rows\/s.*/\1/p'
}

# The best of RUNS runs of SQLite's script $1 at $2 rows, run once per script and count.
declare -A sqliteBest
best_sqlite() {
  local key="$1:$2" r best=0
  if [ -z "${sqliteBest[$key]:-}" ]; then
    for i in $(seq 1 "$runs"); do
      r=$(run_sqlite "$1" "$2")
      [ -n "$r" ] && [ "$r" -gt "$best" ] && best=$r
    done
    sqliteBest[$key]=$best
  else
    echo "  sqlite: best of the runs above ($1, $2 rows): ${sqliteBest[$key]} rows/s" >&2
  fi
}

if [ "$sqlite" != none ] && [ ! -x "$sqlite" ] && [ -x "$sqlitedir/build.sh" ]; then
  "$sqlitedir/build.sh" "$sqlite" >/dev/null 2>&1 || true
fi
have_sqlite=0
[ "$sqlite" != none ] && [ -x "$sqlite" ] && [ -x "$sqlitedir/recover-bench.sh" ] && have_sqlite=1

declare -A bestRate bestRateBefore bestRss bestRssBefore sqliteRate
for shape in $shapes; do
  table=$work/$shape/BuildLog.dvl7
  mkdir -p "$work/$shape"
  records=$n
  script=recover-bench.sh
  case $shape in
    memo) options=(); script=recover-bench-memo.sh ;;
    memo3) records=$((3 * n)); options=(); script=recover-bench-memo.sh ;;
    shuffled) options=(--shuffled --memo-every 0) ;;
    independent) options=(--layout independent) ;;
    plain) options=(--memo-every 0 --reinsert-every 7) ;;
    *) echo "unknown shape $shape" >&2; exit 1 ;;
  esac
  "$zftable" make-log "$table" --records "$records" "${options[@]}" >/dev/null
  mb=$(awk -v b="$(stat -c %s "$table")" 'BEGIN{printf "%.1f", b/1e6}')
  echo
  echo "== $shape: $records records, $mb MB"
  best=0 bestBefore=0
  for i in $(seq 1 "$runs"); do
    for which in after before; do
      prog=$exe
      if [ $which = before ]; then
        [ -n "$before" ] || continue
        prog=$before
      fi
      read -r e rss u s rec fail rc < <(run_program "$prog" "$table")
      rate=$(awk -v n="$rec" -v e="$e" 'BEGIN{printf "%.0f", (e > 0 ? n/e : 0)}')
      printf "  %-6s run %d: %7.2f s, %8d rows/s, %6.1f MB/s, peak RSS %5d MiB, user %6.2f s, sys %6.2f s," \
        $which "$i" "$e" "$rate" "$(awk -v m="$mb" -v e="$e" 'BEGIN{print (e > 0 ? m/e : 0)}')" "$rss" "$u" "$s"
      printf " recovered %d, failed %d, exit %d\n" "$rec" "$fail" "$rc"
      if [ $which = after ] && [ "$rate" -gt "$best" ]; then best=$rate; fi
      if [ $which = before ] && [ "$rate" -gt "$bestBefore" ]; then bestBefore=$rate; fi
      if [ $which = after ] && [ "$rss" -gt "${bestRss[$shape]:-0}" ]; then bestRss[$shape]=$rss; fi
      if [ $which = before ] && [ "$rss" -gt "${bestRssBefore[$shape]:-0}" ]; then bestRssBefore[$shape]=$rss; fi
    done
  done
  bestRate[$shape]=$best
  bestRateBefore[$shape]=$bestBefore
  echo "  best: $best rows/s$([ -n "$before" ] && echo ", before: $bestBefore rows/s, ratio $(awk -v a="$best" -v b="$bestBefore" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')")"
  echo "  driver with a 64 MiB cache budget: peak RSS $(run_small "$table") MiB"
  run_profile "$table"
  if [ $have_sqlite = 1 ]; then
    best_sqlite $script "$records"
    sbest=${sqliteBest[$script:$records]}
    sqliteRate[$shape]=$sbest
    echo "  ratio $shape zfRecover/sqlite (best runs): $(awk -v a="$best" -v b="$sbest" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')$([ -n "$before" ] && echo ", before: $(awk -v a="$bestBefore" -v b="$sbest" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')")"
  fi
  rm -rf "${work:?}/$shape"
done

# The headline figures (the peak RSS is the highest of the runs).
echo
for shape in $shapes; do
  echo "figure ${shape}_rows_per_s ${bestRate[$shape]} rows/s"
  echo "figure ${shape}_peak_rss ${bestRss[$shape]:-0} MiB"
  if [ -n "$before" ]; then
    echo "figure ${shape}_rows_per_s_before ${bestRateBefore[$shape]} rows/s"
    echo "figure ${shape}_peak_rss_before ${bestRssBefore[$shape]:-0} MiB"
  fi
  if [ -n "${sqliteRate[$shape]:-}" ]; then
    echo "ratio ${shape}_vs_sqlite $(awk -v a="${bestRate[$shape]}" -v b="${sqliteRate[$shape]}" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')"
    [ -z "$before" ] || echo "ratio ${shape}_vs_sqlite_before $(awk -v a="${bestRateBefore[$shape]}" -v b="${sqliteRate[$shape]}" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')"
  fi
done
# Time per record at three times the records over that at one time (best runs; 1.15 = 15% more).
if [ -n "${bestRate[memo]:-}" ] && [ -n "${bestRate[memo3]:-}" ]; then
  echo "figure memo3_time_per_record_over_memo $(awk -v a="${bestRate[memo]}" -v b="${bestRate[memo3]}" 'BEGIN{printf "%.3f", (b > 0 ? a/b : 0)}')"
  [ -z "$before" ] || echo "figure memo3_time_per_record_over_memo_before $(awk -v a="${bestRateBefore[memo]}" -v b="${bestRateBefore[memo3]}" 'BEGIN{printf "%.3f", (b > 0 ? a/b : 0)}')"
fi
