#!/usr/bin/env bash
# scripts/soak.sh [--frames N] [--seed S] [--progress N]
# The soak: a million frames (N, both ways together) of random sizes between
# the driver and an access point with host WEP, with restarts, link losses
# and the access point vanishing and returning every 10,000 frames; stops at
# the first frame lost, changed or completed twice, a counter that disagrees
# with the air, memory or timers that grow, or a verifier report. Prints a
# progress line every 100,000 frames and a summary. make test runs it short
# (the soak_short test: 40,000 frames).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh normal mirel_soak >/dev/null
exec build/normal/tests/mirel_soak "$@"
