#!/usr/bin/env bash
# The Windows side of the tests:
#   1. every driver source compiles for 32-bit Windows (i686 mingw-w64, compile
#      only, against our platform headers), where the NDIS 4.0 characteristics
#      block must be 72 bytes;
#   2. drvupdate.exe is cross-built for 32-bit Windows (the program the package
#      ships) and for 64-bit Windows, both static GUI-subsystem programs;
#   3. the package is laid out as an installation medium would hold it:
#      build/windows/package/ with mirelnd.inf and the 32-bit drvupdate.exe;
#   4. both programs run under Wine in every path, the 32-bit one from the
#      package in a 32-bit Windows prefix, the 64-bit one in a 64-bit prefix,
#      each with the package's INF (scripts/windows/wine_runs.py).
# Installs what is missing on a Debian 12 machine: mingw-w64, 64-bit Wine and,
# through the i386 architecture, 32-bit Wine. Any failure, an install failure
# included, ends with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build/windows
logs=$out/logs
started=$SECONDS
mkdir -p "$out" "$logs"

# --- tools -----------------------------------------------------------------------------
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# The tools, with their recommended packages as tested.
tools=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 wine python3)
# 32-bit Wine, with only what it depends on: the programs open no window and
# play no sound, so the graphics and sound libraries it recommends are not
# needed (and are not there when the runs below pass). It is installed
# first: 64-bit Wine recommends it, and would otherwise bring it with all of
# its own recommendations.
tools32=(wine32:i386)
missing=() missing32=()
for package in "${tools[@]}"; do installed "$package" || missing+=("$package"); done
for package in "${tools32[@]}"; do installed "$package" || missing32+=("$package"); done
if [ $((${#missing[@]} + ${#missing32[@]})) -gt 0 ]; then
  apt_log=$logs/apt.log
  : >"$apt_log"
  install_started=$SECONDS
  wanted=("${missing32[@]}" "${missing[@]}")
  echo "windows: installing ${wanted[*]} (log: $apt_log)"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  apt_failed() {
    echo "windows: FAILED to $1; the end of $apt_log:" >&2
    tail -n 30 "$apt_log" >&2
    exit 1
  }
  if [ ${#missing32[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386 >>"$apt_log" 2>&1 || apt_failed "add the i386 architecture"
  fi
  "${sudo[@]}" apt-get update -qq >>"$apt_log" 2>&1 || apt_failed "update the package lists"
  if [ ${#missing32[@]} -gt 0 ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing32[@]}" >>"$apt_log" 2>&1 || apt_failed "install ${missing32[*]}"
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" \
      >>"$apt_log" 2>&1 || apt_failed "install ${missing[*]}"
  fi
  for package in "${tools32[@]}" "${tools[@]}"; do
    installed "$package" || apt_failed "install $package (apt-get ended well, but it is not installed)"
  done
  echo "windows: installed in $((SECONDS - install_started)) s"
fi
for loader in /usr/lib/wine/wine /usr/lib/wine/wine64; do
  if [ ! -x "$loader" ]; then
    echo "windows: FAILED: the Wine loader $loader is missing although its package is installed" >&2
    exit 1
  fi
done

flags=(-std=c++20 -Wall -Wextra -Werror -I"$root")

# --- 1. the driver for 32-bit Windows ----------------------------------------------------
echo "windows: compiling the driver for i686"
mkdir -p "$out/driver-i686"
failed=0
count=0
while IFS= read -r -d '' source; do
  count=$((count + 1))
  object=$out/driver-i686/$(echo "${source%.cpp}" | tr '/' '_').o
  # The same flags as the driver's own build.
  if ! i686-w64-mingw32-g++ "${flags[@]}" -fno-strict-aliasing -c "$source" -o "$object"; then
    echo "windows: FAILED to compile $source for i686"
    failed=$((failed + 1))
  fi
done < <(find driver -name '*.cpp' -print0 | sort -z)
if [ "$count" -eq 0 ]; then
  echo "windows: no driver sources found"
  exit 1
fi
# The characteristics block, checked on its own so the check cannot be lost
# with a source file.
if ! printf '%s\n' '#include "platform/ndis.h"' \
    'static_assert(sizeof(void*) == 4, "a 32-bit target");' \
    'static_assert(sizeof(NDIS_MINIPORT_CHARACTERISTICS) == 72, "NDIS 4.0 characteristics block");' |
    i686-w64-mingw32-g++ "${flags[@]}" -x c++ -c - -o "$out/driver-i686/characteristics.o"; then
  echo "windows: FAILED: the characteristics block is not 72 bytes on i686"
  failed=$((failed + 1))
fi
if [ "$failed" -ne 0 ]; then
  echo "windows: $failed driver compilation(s) failed for i686"
  exit 1
fi
echo "windows: $count driver sources compile for i686; the characteristics block is 72 bytes"

# --- 2. drvupdate.exe, 32-bit and 64-bit ---------------------------------------------------
program=(tools/drvupdate/*.cpp tools/drvupdate/win/*.cpp)
link=(-static -mwindows -lsetupapi -lnewdev)
echo "windows: building drvupdate.exe for i686 and x86_64"
mkdir -p "$out/i686" "$out/x86_64"
i686-w64-mingw32-g++ "${flags[@]}" -O2 "${program[@]}" -o "$out/i686/drvupdate.exe" "${link[@]}"
x86_64-w64-mingw32-g++ "${flags[@]}" -O2 "${program[@]}" -o "$out/x86_64/drvupdate.exe" "${link[@]}"

# A GUI-subsystem program (no console) for the expected machine, linked
# statically: it may import only system libraries.
check_image() {
  local objdump=$1 image=$2 format=$3
  local headers
  headers=$("$objdump" -p "$image")
  if ! grep -q "file format $format\$" <<<"$headers"; then
    echo "windows: FAILED: $image is not a $format image"
    return 1
  fi
  if ! grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers"; then
    echo "windows: FAILED: $image is not a Windows GUI program"
    return 1
  fi
  local dlls unexpected
  dlls=$(grep -E 'DLL Name:' <<<"$headers" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
  unexpected=$(tr ' ' '\n' <<<"$dlls" | grep -Ev '^(kernel32|msvcrt|setupapi|newdev)\.dll$' | grep -v '^$' || true)
  if [ -n "$unexpected" ]; then
    echo "windows: FAILED: $image needs libraries beside the system's: $unexpected"
    return 1
  fi
  echo "windows: $image: $format, GUI subsystem, imports $dlls"
}
check_image i686-w64-mingw32-objdump "$out/i686/drvupdate.exe" pei-i386
check_image x86_64-w64-mingw32-objdump "$out/x86_64/drvupdate.exe" pei-x86-64

# --- 3. the package ------------------------------------------------------------------------
# Laid out afresh every time, so that nothing from an earlier build stays in it.
package=$out/package
rm -rf "$package"
mkdir -p "$package"
cp driver/mirelnd.inf "$package/mirelnd.inf"
cp "$out/i686/drvupdate.exe" "$package/drvupdate.exe"
echo "windows: package $package: $(cd "$package" && ls | tr '\n' ' ')"

# Leftovers of the earlier layout (a 64-bit program at the top, one prefix),
# removed so that nobody takes them for the package's program.
rm -rf "$out/drvupdate.exe" "$out/wineprefix"

# --- 4. under Wine -----------------------------------------------------------------------
python3 scripts/windows/wine_runs.py --package "$package" --x86-64 "$out/x86_64/drvupdate.exe" \
  --prefixes "$out" --logs "$logs"

echo "windows: done in $((SECONDS - started)) s"
