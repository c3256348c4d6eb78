#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, with apt-get.
#   scripts/setup.sh        everything the tests need (make test)
#   scripts/setup.sh demo   only what building and running mirelsim needs
#                           (make demo): the compiler, CMake, Ninja, and
#                           GoogleTest, which configuring the tree asks for
set -euo pipefail

profile=${1:-test}
case "$profile" in
  test|demo) ;;
  *) echo "usage: scripts/setup.sh [demo]" >&2; exit 2 ;;
esac

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  missing+=(libgtest-dev libgmock-dev)
fi
if [ "$profile" = test ]; then
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)  # the lock analysis build
  command -v tshark >/dev/null 2>&1 || missing+=(tshark)  # reads the captures the tests make
fi

if [ ! -f /usr/include/benchmark/benchmark.h ] && [ ! -f /usr/local/include/benchmark/benchmark.h ]; then
  missing+=(libbenchmark-dev)  # make bench
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # tshark's package asks whether non-root users may capture: they need not.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
