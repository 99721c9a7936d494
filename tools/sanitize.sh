#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs them all there. Any report fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The test listing runs while building, so the options apply to both.
# handle_sigbus=0: the driver library handles SIGBUS from a card that went
# away and hands every other one on to the previous handler; a test checks that
# such a fault still ends the program, which it cannot see if AddressSanitizer
# takes the signal first.
export ASAN_OPTIONS="handle_sigbus=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

export BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
export CMAKE_ARGS="-DQF_SANITIZE=ON -DQF_BENCHMARKS=OFF ${CMAKE_ARGS:-}"
exec tools/test.sh
