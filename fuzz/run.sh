#!/usr/bin/env bash
# Coverage-guided fuzzing of the two programs with AFL++, built with
# AddressSanitizer and UndefinedBehaviorSanitizer: diagonix takes each input on
# standard input as a file, as it is (target diagonix), with --16-bit
# (target diagonix-16bit) and with the edge fill (target diagonix-edge, both
# depths), through a pipe (target diagonix-pipe, started afresh for every
# input, so far slower), and named, its picture to a file with -o (target
# diagonix-to-file, where every refused frame takes the way back to the
# caller); tailsnip takes it as a file named on its command line, as it is
# (target tailsnip) and to cut in place (target tailsnip-in-place).
#
# Usage: fuzz/run.sh SECONDS [TARGET ...]
#        (targets: diagonix diagonix-16bit diagonix-edge diagonix-pipe diagonix-to-file tailsnip
#         tailsnip-in-place)
#
# Builds into build-fuzz/, makes the starting corpora, and runs the targets
# side by side for SECONDS each.  Prints each target's figures; exits 1 when
# any crash or hang was found, and lists the inputs, which stay in
# build-fuzz/findings/TARGET/default/crashes and .../hangs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [diagonix] [diagonix-16bit] [diagonix-edge] [diagonix-pipe] [diagonix-to-file] [tailsnip] [tailsnip-in-place]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(diagonix diagonix-16bit diagonix-edge diagonix-pipe diagonix-to-file tailsnip
                                     tailsnip-in-place)
out=build-fuzz

CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" >/dev/null
python3 fuzz/make_seeds.py "$out/seeds" ../shared/samples

# More targets than cores: no target is bound to a core of its own.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
for t in "${targets[@]}"; do
  seeds=$t dict=fuzz/$t.dict
  case $t in
    diagonix) run=("$out/diagonix") ;;
    diagonix-16bit) run=("$out/diagonix" --16-bit) dict=fuzz/diagonix.dict ;;
    diagonix-edge) run=("$out/diagonix" --16-bit --fill=edge) seeds=diagonix dict=fuzz/diagonix.dict ;;
    diagonix-pipe) run=(/bin/sh -c 'cat "$1" | exec "$2"' sh @@ "$PWD/$out/diagonix") seeds=diagonix dict=fuzz/diagonix.dict ;;
    diagonix-to-file) run=("$out/diagonix" --16-bit -o "$out/findings/$t.ppm" @@) seeds=diagonix dict=fuzz/diagonix.dict ;;
    tailsnip) run=("$out/tailsnip" @@) ;;
    tailsnip-in-place) run=("$out/tailsnip" --in-place @@) seeds=tailsnip dict=fuzz/tailsnip.dict ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  rm -rf "$out/findings/$t"
  mkdir -p "$out/findings/$t"
  # Through a pipe the shell is started for every input, and it carries no
  # instrumentation of its own.
  env $([ "$t" = diagonix-pipe ] && echo AFL_NO_FORKSRV=1 AFL_SKIP_BIN_CHECK=1) \
    afl-fuzz -V "$seconds" -m none -t 5000 -i "$out/seeds/$seeds" -o "$out/findings/$t" -x "$dict" \
    -- "${run[@]}" >"$out/findings/$t.log" 2>&1 &
done
wait

found=0
for t in "${targets[@]}"; do
  stats="$out/findings/$t/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "$t: the fuzzer did not run; its log:"; tail -n 20 "$out/findings/$t.log"; found=1; continue
  fi
  get() { sed -n "s/^$1 *: //p" "$stats"; }
  echo "$t: $(get run_time) s, $(get execs_done) executions ($(get execs_per_sec)/s)," \
       "coverage $(get bitmap_cvg), $(get corpus_count) inputs in the corpus," \
       "$(get saved_crashes) crashes, $(get saved_hangs) hangs"
  for kind in crashes hangs; do
    for f in "$out/findings/$t/default/$kind"/id:*; do
      [ -e "$f" ] || continue
      echo "  $kind: $f"; found=1
    done
  done
done
exit $found
