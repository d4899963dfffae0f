#!/usr/bin/env bash
# Runs every test of a configured build directory through CTest (GoogleTest
# binaries, fuzz-corpus replays, node --test suites and process tests).
set -euo pipefail
build=${1:-build}; shift || true
cd "$(dirname "$0")/.."
export KX_TEST_TMP=${KX_TEST_TMP:-$(mktemp -d /tmp/kxtest.XXXXXX)}
# A test that fails is run once more before it counts: the suites start real
# display and sound servers under full parallel load, and a one-off start-up
# stall must not hide the result of everything else. Both runs are printed.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
