#!/usr/bin/env bash
# Builds the file-parser fuzz targets into OUT (default build-fuzz/).
#   with clang: libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer
#   without it (or with TESSUL_FUZZ_CXX=g++): the sanitizers and a replay main
#   that runs the targets on given files (corpora, crashers) without mutating.
# Prints the kind it built ("libfuzzer" or "replay") on its last line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj"

cxx="${TESSUL_FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
    for c in clang++ clang++-16 clang++-15 clang++-14; do
        if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
    done
fi
kind=libfuzzer
if [ -z "$cxx" ] || ! "$cxx" --version 2>/dev/null | grep -qi clang; then
    cxx="${cxx:-g++}"
    kind=replay
fi
if [ "$kind" = libfuzzer ]; then
    # A clang without its runtime libraries cannot link -fsanitize=fuzzer.
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        > "$out/obj/probe.cpp"
    if ! "$cxx" -fsanitize=fuzzer "$out/obj/probe.cpp" -o "$out/obj/probe" 2>/dev/null; then
        kind=replay
        cxx=g++
    fi
fi

sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cov=""
[ "$kind" = libfuzzer ] && cov="-fsanitize=fuzzer-no-link"
flags="-std=c++17 -O1 -g $sanitize $cov -I$root/engine -DTESSUL_DEFAULT_DATA=\"$root/python/tessul/data/default/\""

# The readers and what they need: run context, interaction data, spectrum and
# phase space file.
sources=("$root"/engine/context/*.cpp "$root"/engine/data/*.cpp
         "$root"/engine/sources/spectrum.cpp "$root"/engine/sources/phsp_file.cpp)
objs=()
pids=()
jobs="${TESSUL_JOBS:-2}"
for src in "${sources[@]}"; do
    obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
    objs+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$0" -nt "$obj" ]; then
        $cxx $flags -c "$src" -o "$obj" &
        pids+=($!)
        if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
    fi
done
for p in "${pids[@]}"; do wait "$p"; done

main=""
link="-fsanitize=fuzzer"
if [ "$kind" = replay ]; then
    $cxx $flags -c "$root/tests/fuzz/replay_main.cpp" -o "$out/obj/replay_main.o"
    main="$out/obj/replay_main.o"
    link=""
fi
for harness in "$root"/tests/fuzz/fuzz_*.cpp; do
    name="$(basename "${harness%.cpp}")"
    $cxx $flags $link -I"$root/tests/fuzz" "$harness" $main "${objs[@]}" -o "$out/$name"
done
echo "$kind"
