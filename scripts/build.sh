#!/usr/bin/env bash
# scripts/build.sh normal|asan [TARGET...] - configures and builds one variant
# under build/: every target, or only the ones named.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-normal}
shift || true
case "$variant" in
  normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_SANITIZE=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=ON) ;;
  *) echo "unknown variant $variant (normal or asan)" >&2; exit 2 ;;
esac

if [ ! -f "build/$variant/build.ninja" ]; then
  cmake -S . -B "build/$variant" -G Ninja "${flags[@]}" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$variant" "${targets[@]}" -- -j"$(nproc)"
