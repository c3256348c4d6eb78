#!/usr/bin/env bash
# scripts/coverage.sh [TARGET...]
# The driver's line coverage reached by the fuzz targets: builds the replay
# programs with clang's source-based coverage (build/coverage), replays each
# target's committed corpus, its regressions and what scripts/fuzz.sh added
# to build/fuzz/corpus/<target>/, and prints the driver's line coverage
# (driver/ only) per target and for all of them together.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- air_rx info_frames oids registry controller

profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
llvmcov=$(command -v llvm-cov-14 || command -v llvm-cov)
if [ ! -f build/coverage/build.ninja ]; then
  cmake -S . -B build/coverage -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "fuzz_${t}_replay"); done
cmake --build build/coverage "${targets[@]}" -- -j"$(nproc)" >/dev/null

out=build/coverage/profiles
rm -rf "$out" && mkdir -p "$out"
report() {  # profile data, binaries...
  local data=$1 first=$2
  shift 2
  local extra=()
  for b in "$@"; do extra+=(-object "$b"); done
  "$llvmcov" report "$first" "${extra[@]}" -instr-profile="$data" "$PWD/driver" 2>/dev/null |
    awk '$1 == "TOTAL" { printf "%d of %d lines, %.1f%%\n", $8 - $9, $8, 100 * ($8 - $9) / $8 }'
}
binaries=()
for t in "$@"; do
  binary=build/coverage/fuzz/fuzz_${t}_replay
  dirs=(fuzz/corpus/$t fuzz/regressions/$t)
  [ -d build/fuzz/corpus/$t ] && dirs+=(build/fuzz/corpus/$t)
  LLVM_PROFILE_FILE="$out/$t-%p.profraw" "$binary" "${dirs[@]}" >/dev/null 2>&1 || true
  "$profdata" merge -sparse "$out/$t"-*.profraw -o "$out/$t.profdata"
  echo "$t: $(report "$out/$t.profdata" "$binary")"
  binaries+=("$binary")
done
"$profdata" merge -sparse "$out"/*.profdata -o "$out/all.profdata"
echo "together: $(report "$out/all.profdata" "${binaries[@]}")"
