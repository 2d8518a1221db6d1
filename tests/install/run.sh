#!/usr/bin/env bash
# Installs the built tree into a prefix inside the build directory, then builds and runs
# the consumer of this folder against it twice: through find_package(vorn CONFIG) and
# through pkg-config. Fails when either cannot find, compile, link or run against the
# installed files.
#   run.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_FLAGS]   (EXTRA_FLAGS: the build's sanitizer flags)
set -euo pipefail
build=$1 src=$2 cxx=$3 extra=${4:-}
work=$build/install-test
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S "$src/tests/install" -B "$work/cmake" "${gen[@]}" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/cmake/vorn-consumer" "$work/find_package.vorn"

pc=$(find "$work/prefix" -name vorn.pc)
[ -n "$pc" ] || { echo "no vorn.pc installed"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" $extra "$src/tests/install/consumer.cpp" -o "$work/consumer-pkgconfig" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs vorn)
"$work/consumer-pkgconfig" "$work/pkg-config.vorn"
