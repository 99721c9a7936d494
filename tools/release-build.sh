#!/usr/bin/env bash
# CI's Release build: every target, optimised, warnings as errors (the
# optimiser finds warnings the tested build does not), configured as the Debian
# package is built (tools/package-flags.sh), so that tools/package-check.sh
# makes the package from this tree instead of compiling it all again.
# BUILD_DIR names the build folder (default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-buildflags (dpkg-dev, which build-essential brings) gives the flags.
if ! command -v dpkg-buildflags > /dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends dpkg-dev
fi
. tools/package-flags.sh
build=${BUILD_DIR:-build-release}
# No precompiled headers here: at -O3, GCC 12 reports a false out-of-bounds
# copy inside std::string's operator+ (-Warray-bounds) in a test through the
# precompiled GoogleTest header, which it holds back when the same headers are
# read as text; warnings are errors in this build.
args="$package_cmake_args -DQF_WERROR=ON -DQF_PRECOMPILE=OFF"
# A folder configured before with other flags is configured afresh: CMake
# would keep its old flags.
if [ -f "$build/CMakeCache.txt" ] && [ -n "$(package_tree_mismatch "$build")" ]; then
  echo "$build was configured with other flags; configuring it afresh"
  args="--fresh $args"
fi
BUILD_DIR=$build CMAKE_ARGS="$args ${CMAKE_ARGS:-}" tools/setup.sh
