#!/usr/bin/env bash
# Sets everything up, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Our own checks keep the build warning-free. The benchmarks time only an
# optimised build (tools/release-build.sh builds them); no test runs them.
CMAKE_ARGS="-DQF_WERROR=ON -DQF_BENCHMARKS=OFF ${CMAKE_ARGS:-}" tools/setup.sh
export QT_QPA_PLATFORM=offscreen
# Most tests spend their time in the card's real pauses (the 2 s erase), not
# on a processor: twice as many at once as there are cores.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(($(nproc) * 2))"
