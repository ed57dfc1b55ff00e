#!/usr/bin/env bash
# Runs every example program of a build, in name order, from an output folder of its own.
# Standard output lines longer than the width are cut, ending with how many characters were left
# out, so that one long dump cannot flood the console.
set -euo pipefail
build="$1"; shift || true
out="$build/demo-output"
width=120
mkdir -p "$out"

cut_long_lines() {
  awk -v width="$width" '{
    if (length($0) <= width) { print; next }
    suffix = " ... [" length($0) " more characters]"
    kept = width - length(suffix)
    printf "%s ... [%d more characters]\n", substr($0, 1, kept), length($0) - kept
  }'
}

status=0
for e in $(find "$build/examples" -type f -name "vx_example_*" -perm -u+x | sort); do
  echo "== $(basename "$e")"
  e="$(realpath "$e")"
  (cd "$out" && "$e" "$@") | cut_long_lines || status=1
done
echo "demo output folder: $out"
exit $status
