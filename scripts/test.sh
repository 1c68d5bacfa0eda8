#!/usr/bin/env bash
# Installs what is missing, builds with the ci preset (ASan + UBSan, warnings as errors), runs every
# test that is not labelled slow, then builds the fuzz targets with clang and runs each briefly.
# ZF_PRUNE_BUILDS=1 (set by .ci/run) removes each build tree once its tests have passed, so the
# three trees never stand on the disk at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
space() { df -h --output=avail . | tail -1 | tr -d ' '; }
prune() { if [ "${ZF_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf "build/$1"; fi; }
echo "test: $(space) free before the build"
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -LE slow -j "$jobs" --timeout 600
prune ci
# Once more with the engine memory manager as the process allocator (sanitizer builds keep the C
# library's, which the sanitizers need).
echo "test: $(space) free before the enginemm build"
cmake --preset enginemm
cmake --build --preset enginemm -j "$jobs"
ctest --test-dir build/enginemm --output-on-failure -LE slow -j "$jobs" --timeout 600
prune enginemm
if ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "test: $(space) free before the fuzz build"
  cmake --preset fuzz -DZF_FUZZ_SECONDS="${ZF_FUZZ_SECONDS:-10}"
  cmake --build --preset fuzz -j "$jobs"
  ctest --test-dir build/fuzz --output-on-failure -L fuzz -j "$jobs"
  prune fuzz
fi
