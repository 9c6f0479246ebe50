#!/usr/bin/env bash
# Builds the libFuzzer target (clang, AddressSanitizer and UBSan), seeds it
# from the normalisation table and runs it. Run by hand, not in CI:
#   libs/sql-lexer/fuzz/run.sh [seconds]       (default 300)
# A finding is written to build/fuzz/sql-lexer/ as crash-*; replay it with
#   build/fuzz/sql-lexer/normalize_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${1:-300}
if ! command -v clang++ >/dev/null; then
  echo "run.sh: clang++ not found; install the Debian packages clang and libclang-rt-dev" >&2
  exit 1
fi
out=build/fuzz/sql-lexer
mkdir -p "$out/seeds" "$out/corpus"
lib=libs/sql-lexer
g++ -std=c++23 "$lib/fuzz/write_seeds.cpp" -o "$out/write_seeds"
rm -f "$out"/seeds/*
"$out/write_seeds" "$out/seeds"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$lib/include" -Ilibs/base/include \
  "$lib/fuzz/normalize_fuzz.cpp" "$lib"/src/*.cpp libs/base/src/utf8.cpp \
  -licuuc -lfmt -o "$out/normalize_fuzz"
cd "$out"
./normalize_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 corpus seeds
