#!/usr/bin/env bash
# scripts/build.sh normal|asan|tsa|tsan [TARGET...] - configures and builds
# one variant under build/: every target, or only the ones named.
#   tsan: ThreadSanitizer, for the scenarios on the free-running
#         multi-processor host (by default only the test binary that has
#         them).
#   tsa: clang, building the driver with its lock annotations checked
#        (-Wthread-safety, an error like every warning) and the simulator
#        (host, controller model, lab) against the same headers. Nothing
#        is optimized: the build is a check, not something to run.
#   fuzz: clang, the libFuzzer targets of fuzz/ (scripts/fuzz.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-normal}
shift || true
default_targets=()
case "$variant" in
  normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_SANITIZE=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=ON) ;;
  tsa)
    if ! command -v clang++ >/dev/null 2>&1; then
      echo "the tsa build needs clang++ (scripts/setup.sh installs it)" >&2
      exit 1
    fi
    flags=(-DCMAKE_BUILD_TYPE= -DMIREL_SANITIZE=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    default_targets=(mirelnd mirelsim)
    ;;
  tsan)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_SANITIZE=OFF -DMIREL_TSAN=ON)
    default_targets=(concurrency_tests)
    ;;
  fuzz)
    # the libFuzzer targets, with AddressSanitizer and UndefinedBehaviorSanitizer
    if ! command -v clang++ >/dev/null 2>&1; then
      echo "the fuzz build needs clang++ (scripts/setup.sh installs it)" >&2
      exit 1
    fi
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    default_targets=(fuzz_air_rx fuzz_info_frames fuzz_oids fuzz_registry fuzz_controller)
    ;;
  *) echo "unknown variant $variant (normal, asan, tsa, tsan or fuzz)" >&2; exit 2 ;;
esac

if [ ! -f "build/$variant/build.ninja" ]; then
  cmake -S . -B "build/$variant" -G Ninja "${flags[@]}" >/dev/null
fi
targets=()
if [ $# -eq 0 ]; then set -- "${default_targets[@]}"; fi
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$variant" "${targets[@]}" -- -j"$(nproc)"
