#!/usr/bin/env bash
# Runs every example program of a build, in name order, from an output folder of its own.
set -euo pipefail
build="$1"; shift || true
out="$build/demo-output"
mkdir -p "$out"
status=0
for e in $(find "$build/examples" -type f -name "vx_example_*" -perm -u+x | sort); do
  echo "== $(basename "$e")"
  e="$(realpath "$e")"; (cd "$out" && "$e" "$@") || status=1
done
echo "demo output folder: $out"
exit $status
