#!/usr/bin/env bash
# What one durable one-record insert asks of the system on each side of bench/zfEngineVsSqlite.cpp
# (FAILSAFE=1: this engine's fail-safe commit beside SQLite DELETE + SQLITE_SYNC, EXTRA by default):
# writes, bytes written, syncs and reads per commit, per file (table file, journal, folder). The
# program runs twice under strace, with INSERT1 and twice INSERT1 one-record commits on a table of
# PREFILL records (bulk commits, untimed), everything else the same; the difference of the two
# runs' counts over the difference of their commits is the cost of one commit, the table's build,
# its fill and the commits of 100 left out.
#
#   bench/commit_syscalls.sh [static|variable]
# Environment: BUILD (release build folder, default build/release), PREFILL (default 20000),
# INSERT1 (default 200), SQLITE_SYNC (default EXTRA), SQLITELIB (a folder holding libsqlite3.so.0,
# as engine_vs_sqlite.sh builds it; default $TMPDIR/sqlite-3.50.4-lib; "system": the system's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build/release}
prog=$build/bench/zfEngineVsSqlite
shape=${1:-static}
prefill=${PREFILL:-20000}
n1=${INSERT1:-200}
n2=$((2 * n1))
lib=${SQLITELIB:-${TMPDIR:-/tmp}/sqlite-3.50.4-lib}
[ -x "$prog" ] || { echo "missing $prog (see engine_vs_sqlite.sh)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
if [ "$lib" != system ]; then
  [ -f "$lib/libsqlite3.so.0" ] || { echo "missing $lib/libsqlite3.so.0: run engine_vs_sqlite.sh once" >&2; exit 1; }
  export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/commit_syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Totals per file kind of one traced run: "<kind> <counter> <value>" lines.
totals() {
  FAILSAFE=1 SQLITE_SYNC=${SQLITE_SYNC:-EXTRA} PREFILL=$prefill INSERT1=$1 \
    strace -ff -y -o "$work/trace" -e trace=write,pwrite64,pwritev,fsync,fdatasync,pread64,read \
    "$prog" $((prefill + n2)) "$shape" nomemo "$work/run" >/dev/null 2>&1
  awk '
    $1 ~ /^[a-z0-9]+\([0-9]+</ && $(NF - 1) == "=" {
      call = $1; sub(/\(.*/, "", call)
      path = $0; sub(/^[^<]*</, "", path); sub(/>.*/, "", path)
      ret = $NF + 0
      if (path ~ /bench\.db$/) k = "sqlite-table"
      else if (path ~ /bench\.db-journal$/) k = "sqlite-journal"
      else if (path ~ /\.dvl7$/) k = "engine-table"
      else if (path ~ /\.z\$2$/) k = "engine-journal"
      else if (path ~ /\/run$/) k = "folder"
      else next
      if (call ~ /write/) { c[k " writes"]++; c[k " bytes"] += (ret > 0 ? ret : 0) }
      else if (call ~ /sync/) c[k " syncs"]++
      else if (call ~ /read/) { c[k " reads"]++; c[k " readbytes"] += (ret > 0 ? ret : 0) }
    }
    END { for (x in c) print x, c[x] }' "$work"/trace.*
  rm -rf "$work/run" "$work"/trace.*
}

totals "$n1" >"$work/a"
totals "$n2" >"$work/b"
echo "$shape: one-record fail-safe inserts on a table of $prefill records, SQLite synchronous=${SQLITE_SYNC:-EXTRA}; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "per commit (the difference of a run of $n2 commits and one of $n1):"
awk -v d=$((n2 - n1)) '
  FNR == NR { a[$1 " " $2] = $3; next }
  { k = $1 " " $2; v[k] = ($3 - a[k]) / d; files[$1] = 1 }
  END {
    for (f in files) {
      line = sprintf("  %-15s", f)
      split("writes bytes syncs reads readbytes", names, " ")
      for (i = 1; i <= 5; i++) line = line sprintf(" %s %.2f", names[i], v[f " " names[i]] + 0)
      print line
    }
  }' "$work/a" "$work/b" | sort
