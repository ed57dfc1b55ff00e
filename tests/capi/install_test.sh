#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs small C hosts against the
# installed files only: once with pkg-config, once with find_package(vexil), and the README's
# first C host with pkg-config of the host library.
# usage: install_test.sh BUILD_DIR SCRATCH_DIR CMAKE GENERATOR C_COMPILER PKG_CONFIG [FLAGS...]
# FLAGS go to every compile and link of the host (the tree's sanitizer switches, for one).
set -euo pipefail
build="$1" scratch="$2" cmake="$3" generator="$4" cc="$5" pkg_config="$6"
shift 6
flags="$*"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

fail() {
  echo "install_test: $*" >&2
  exit 1
}

pc="$(find "$prefix" -name vexil.pc)"
[ -n "$pc" ] || fail "no vexil.pc under $prefix"
lib="$(dirname "$(dirname "$pc")")"
[ -L "$lib/libvexil.so" ] || fail "no libvexil.so link in $lib"
[ -e "$lib/libvexil.so.0" ] || fail "no libvexil.so.0 in $lib"

# Both hosts must load the installed library through its soname.
needs_installed_soname() {
  local loaded
  loaded="$(ldd "$1" | awk '$1 == "libvexil.so.0" { print $3 }')"
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$lib/libvexil.so.0")" ] ||
    fail "$1 does not load $lib/libvexil.so.0: $(ldd "$1" | grep vexil)"
}

# pkg-config, looking at the installed tree only.
export PKG_CONFIG_LIBDIR="$(dirname "$pc")"
unset PKG_CONFIG_PATH
cflags="$("$pkg_config" --cflags vexil)"
libs="$("$pkg_config" --libs vexil)"
libdir="$("$pkg_config" --variable=libdir vexil)"
# shellcheck disable=SC2086  # flags and pkg-config output are word lists
"$cc" $flags -std=c99 -Wall -Wextra -pedantic -Werror $cflags "$here/install/host.c" -o \
  "$scratch/host_pkg_config" $libs "-Wl,-rpath,$libdir"
needs_installed_soname "$scratch/host_pkg_config"
"$scratch/host_pkg_config"

# The README's first C host, taken from the README as it stands, built with the line the README
# gives (pkg-config of the host library, which brings libvexil) and run: it starts the engine on
# a headless context, draws one rectangle and reads its centre back.
readme="$here/../../README.md"
awk '/^<!-- first-c-host:/ { getline; inside = 1; next } inside && /^```$/ { exit } inside { print }' \
  "$readme" >"$scratch/first_host.c"
[ -s "$scratch/first_host.c" ] || fail "no first C host in $readme"
host_cflags="$("$pkg_config" --cflags vexil-host)"
host_libs="$("$pkg_config" --libs vexil-host)"
# shellcheck disable=SC2086  # flags and pkg-config output are word lists
"$cc" $flags -std=c99 -Wall -Wextra -pedantic -Werror $host_cflags "$scratch/first_host.c" -o \
  "$scratch/first_host" $host_libs "-Wl,-rpath,$libdir"
needs_installed_soname "$scratch/first_host"
first_out="$(VEXIL_LOG=error "$scratch/first_host")" || fail "first_host failed: $first_out"
# vexil_init prints the GL version first.
[ "$(tail -n 1 <<<"$first_out")" = "centre pixel: 51 102 204 255" ] ||
  fail "first_host printed: $first_out"

# find_package, from a project of its own.
"$cmake" -S "$here/install" -B "$scratch/find_package" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$scratch/find_package.log"
grep -q "^vexil_DIR:PATH=$prefix/" "$scratch/find_package/CMakeCache.txt" ||
  fail "find_package found vexil outside $prefix"
"$cmake" --build "$scratch/find_package" >>"$scratch/find_package.log"
needs_installed_soname "$scratch/find_package/vexil_host"
"$scratch/find_package/vexil_host"
