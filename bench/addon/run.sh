#!/usr/bin/env bash
# Bridge-window throughput and latency against a bare thread-safe function (same run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../../build} node "$here/bridge_bench.js"
