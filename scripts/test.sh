#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-layers.sh
bash scripts/install-deps.sh

build=build
extra=()
case "${1:-}" in
  --sanitize) build=build-asan; extra=(-DTARNWALL_SANITIZE=ON) ;;
  --tsan) build=build-tsan; extra=(-DTARNWALL_TSAN=ON) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWALL_WERROR=ON "${extra[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
