#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, with apt-get.
#   scripts/setup.sh        everything the tests and benchmarks need (make
#                           test, make bench): clang and its fuzzer runtime,
#                           tshark, scapy, ip and ping, valgrind, Google
#                           Benchmark and zlib included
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
  # The fuzz targets link clang's libFuzzer runtime.
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-dev)
  # The callgrind guard counts instructions under valgrind.
  command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
  # make bench: Google Benchmark, and zlib's crc32 the CPU figures are
  # compared with (configuring the tree asks for it once Google Benchmark is
  # there).
  if [ ! -f /usr/include/benchmark/benchmark.h ] && [ ! -f /usr/local/include/benchmark/benchmark.h ]; then
    missing+=(libbenchmark-dev)
  fi
  [ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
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
