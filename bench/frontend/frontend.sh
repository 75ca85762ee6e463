#!/usr/bin/env bash
# The front-end benchmarks (bundle size, time to interactive, trimmer redraw).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node bench/frontend/frontend_bench.mjs "$@"
