#!/bin/bash
# Builds and runs the whole test suite: the release build, the sanitizer
# build, and the target build under qemu-mips (when its toolchain is there),
# then the fuzzers for a bounded time.
#   scripts/test.sh [release|sanitize|mips|fuzz]...   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${OB_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
FUZZ_SECONDS=${OB_FUZZ_SECONDS:-30}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(release sanitize mips fuzz)
status=0

run_preset() {
    local preset=$1
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build "build/$preset" -j "$JOBS"
    echo "=== $preset: tests"
    ctest --test-dir "build/$preset" -j "$JOBS" --output-on-failure --timeout 900 || status=1
}

for step in "${steps[@]}"; do
    case $step in
    release | sanitize) run_preset "$step" ;;
    mips)
        if ! command -v mips-linux-gnu-g++ >/dev/null || ! command -v qemu-mips >/dev/null; then
            echo "=== mips: toolchain or qemu-mips missing" >&2
            status=1
            continue
        fi
        bash scripts/mips-deps.sh
        run_preset mips
        ;;
    fuzz)
        if [ ! -f fuzz/CMakeLists.txt ]; then
            echo "=== fuzz: no fuzz targets"
            continue
        fi
        echo "=== fuzz: configure and build"
        cmake --preset fuzz >/dev/null
        cmake --build build/fuzz -j "$JOBS"
        for f in build/fuzz/fuzz/fuzz_*; do
            [ -x "$f" ] || continue
            name=$(basename "$f")
            corpus=fuzz/corpus/${name#fuzz_}
            work=$(mktemp -d)
            [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
            echo "=== fuzz: $name for ${FUZZ_SECONDS}s"
            if ! "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
                -print_final_stats=0 "$work" >"build/fuzz/$name.log" 2>&1; then
                echo "fuzz: $name found a fault:" >&2
                tail -50 "build/fuzz/$name.log" >&2
                status=1
            fi
            rm -rf "$work"
        done
        ;;
    *) echo "unknown step $step" >&2; exit 2 ;;
    esac
done
exit $status
