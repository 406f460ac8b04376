#!/bin/sh
# Builds the chunk decoder fuzzer with GCC 12 and clang-14's libFuzzer runtime into $1
# (default build/fuzz). Usage: fuzz/chunks_build_gcc_fuzzer.sh [out-dir]; then
#   build/fuzz/chunks_decode_fuzz -max_total_time=300 build/fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/fuzz}
runtime=$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
mkdir -p "$out/obj" "$out/corpus"
flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -I$root/cpp"
for src in cpp/core/persist/chunk_file.cc cpp/core/base/error.cc cpp/core/base/utf8.cc cpp/core/base/metadata.cc \
           fuzz/chunks_decode_fuzz.cc; do
  obj="$out/obj/$(basename "$src").o"
  g++-12 $flags -fsanitize-coverage=trace-pc,trace-cmp -c "$root/$src" -o "$obj"
  objcopy --redefine-sym __sanitizer_cov_trace_pc=lf_cov_trace_pc "$obj"
done
g++-12 -std=c++23 -O2 -c "$root/fuzz/chunks_gcc_coverage.cc" -o "$out/obj/coverage_bridge.o"
g++-12 -fsanitize=address,undefined "$out"/obj/*.o "$runtime" -lpthread -ldl -o "$out/chunks_decode_fuzz"
cp -n "$root"/fuzz/chunks_corpus/* "$out/corpus/" 2>/dev/null || true
