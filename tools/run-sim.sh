#!/usr/bin/env bash
# Sets everything up and opens the utility on three simulated cards. Their
# flash lives in sim-cards/ and keeps its content from one run to the next.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
folder="$PWD/sim-cards"
mkdir -p "$folder"
export NUVRAX_CARDS="sim,Bench card A,0x2A,$folder/bench-a.flash
sim,Card without answer,0x1234,$folder/no-answer.flash,fail-identity
sim,Wide ID card,0x12345,$folder/wide-id.flash"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display is available, so the window cannot be shown." >&2
  echo "Run it under a virtual display instead:  xvfb-run -a tools/run-sim.sh" >&2
  echo "(xvfb-run comes with the xvfb package, which tools/setup.sh has installed)." >&2
  exit 1
fi
exec build/app/quillferflash
