#!/usr/bin/env bash
# Lists the C and C++ runtime versions (GLIBC_, GLIBCXX_, CXXABI_) that each
# shared object named needs, and fails on any newer than Debian 12 ships
# (glibc 2.36, the libstdc++ of GCC 12), the oldest system the wheel is for.
# Usage: tools/abi_check.sh FILE.so...
set -euo pipefail
declare -A newest=([GLIBC]=2.36 [GLIBCXX]=3.4.30 [CXXABI]=1.3.13)
command -v objdump >/dev/null || { echo "abi_check: objdump (binutils) is needed" >&2; exit 2; }
(($# > 0)) || { echo "usage: tools/abi_check.sh FILE.so..." >&2; exit 2; }

status=0
for so in "$@"; do
  # The version references of the dynamic section: one per library version
  # that some undefined symbol is bound to.
  needed=$(objdump -p "$so" | awk '/^Version References:/ {refs = 1; next}
    refs && NF == 0 {exit}
    refs && $NF ~ /^(GLIBC|GLIBCXX|CXXABI)_[0-9.]+$/ {print $NF}' | sort -uV)
  echo "$so needs: $(echo $needed)"
  for ref in $needed; do
    name=${ref%%_*} version=${ref#*_}
    if [[ $(printf '%s\n' "$version" "${newest[$name]}" | sort -V | tail -n 1) != "${newest[$name]}" ]]; then
      echo "  $ref is newer than Debian 12's ${name}_${newest[$name]}: it would not load there" >&2
      status=1
    fi
  done
done
exit "$status"
