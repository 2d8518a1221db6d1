#!/usr/bin/env bash
# Installs the Debian packages Vorn builds with, when any is missing.
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -euo pipefail
pkgs=(cmake g++ clang ninja-build libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libsqlite3-dev libcli11-dev pkgconf
      pybind11-dev python3-dev python3-numpy python3-pytest python3-pandas liblmdb-dev
      libisal-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing packages. Run:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
