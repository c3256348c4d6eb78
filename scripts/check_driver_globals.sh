#!/usr/bin/env bash
# scripts/check_driver_globals.sh LIBRARY - fails when the driver's library
# holds data it could write: an object in .data or .bss (its constant tables,
# in .rodata or .data.rel.ro, are fine). The driver keeps every piece of its
# state in the Adapter and the memory it allocates; the host's idle replay
# (platform/host/idle_replay.h), which compares that memory before and after
# a poll firing, relies on it.
set -euo pipefail
library=${1:?usage: check_driver_globals.sh LIBRARY}
# A sanitizer's own bookkeeping (__odr_asan.*, __asan_*) is not the driver's.
found=$(objdump -t "$library" | awk '$0 ~ / O / { section = $(NF - 2); name = $NF; if (section ~ /^\.(data|bss)($|\.)/ && section !~ /^\.data\.rel\.ro/ && name !~ /^_*(odr_)?asan/) print section, name }')
if [ -n "$found" ]; then
  echo "writable data in $library (the driver's state belongs in its Adapter):"
  echo "$found"
  exit 1
fi
echo "no writable data in $library"
