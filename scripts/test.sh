#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer in build-tsan/
#   scripts/test.sh --no-gui   the core and the headless program alone, without Qt, in build-nogui/
# The window tests run on Qt's offscreen platform: no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-layers.sh
bash scripts/install-deps.sh tests

build=build
extra=()
case "${1:-}" in
  --sanitize) build=build-asan; extra=(-DTARNWALL_SANITIZE=ON) ;;
  --tsan)
    build=build-tsan
    extra=(-DTARNWALL_TSAN=ON)
    # Qt is not built with ThreadSanitizer: what its libraries do is left out.
    export TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan-qt.supp ${TSAN_OPTIONS:-}"
    ;;
  --no-gui) build=build-nogui; extra=(-DTARNWALL_GUI=OFF) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--no-gui]" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWALL_WERROR=ON -DTARNWALL_TESTS=ON "${extra[@]}"
cmake --build "$build" -j "$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
