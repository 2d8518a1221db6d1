#!/usr/bin/env bash
# Fails when a file of the library includes a layer above its own.
#
# The layers, from the bottom up: the public surface include/vorn (which includes only
# itself), then src/common, platform, storage, index, catalog, rows and db. A file may
# include the public surface, its own layer and the layers below it; any other quoted
# include is reported as "FILE:LINE: LAYER includes UPPER" and the script exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(common platform storage index catalog rows db)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
while IFS= read -r file; do
  case "$file" in
    include/vorn/*) own=vorn ;;
    src/*) own=${file#src/}; own=${own%%/*} ;;
  esac
  own_rank=$(rank "$own")
  if [ "$own" != vorn ] && [ "$own_rank" -lt 0 ]; then
    echo "$file: folder '$own' is not a known layer (add it to tools/check-layers.sh)"
    bad=1
    continue
  fi
  while IFS=: read -r line inc; do
    target=${inc%%/*}
    if [ "$target" = vorn ]; then continue; fi
    if [ "$own" = vorn ]; then
      echo "$file:$line: the public surface includes the private $inc"
      bad=1
      continue
    fi
    target_rank=$(rank "$target")
    if [ "$target_rank" -lt 0 ] || [ "$target_rank" -gt "$own_rank" ]; then
      echo "$file:$line: $own includes $inc"
      bad=1
    fi
  done < <(grep -n '^#include "' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
done < <(find include/vorn src -name '*.h' -o -name '*.cpp' | sort)

if [ "$bad" -ne 0 ]; then
  echo "upward includes found: each layer includes only the layers below it"
  exit 1
fi
echo "layers: every include points down"
