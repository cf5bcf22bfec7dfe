#!/bin/sh
# Builds and runs the download benchmark: tools/http-bench/run.sh [BUILD_DIR]
set -e
build=${1:-build}
cmake --build "$build" --target http-bench
