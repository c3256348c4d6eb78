#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, with apt-get.
#   scripts/setup.sh        everything the tests need (make test), tshark,
#                           scapy, ip and ping included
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
  # scapy builds and reads 802.11 frames for the independent checks; it runs
  # with Debian's own python, which sees Debian's packages.
  /usr/bin/python3 -c 'import scapy' >/dev/null 2>&1 || missing+=(python3-scapy)
  /usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1 || missing+=(python3-cryptography)
  # The TAP test: a network namespace with ip, and ping through the driver.
  command -v ip >/dev/null 2>&1 || missing+=(iproute2)
  command -v ping >/dev/null 2>&1 || missing+=(iputils-ping)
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
