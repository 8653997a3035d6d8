#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for SECONDS on its seed corpus plus the inputs it finds (kept in a scratch directory, not
# in the repository). Prints executions and findings per harness; exits 1 on any finding.
#   tests/fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=$(realpath -m "${2:-$root/build-fuzz}")
"$root/tools/scripts/deps.sh" clang libclang-rt-14-dev -f "$root/tools/packages.txt"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORLA_FUZZ=ON -DMORLA_SANITIZE=address,undefined -DMORLA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The check before dlopen starts from this build's own libraries (stripped) as well as the small
# seed kept here: each whole, cut short, and with a byte set in its ELF header, its first
# program header, its dynamic section and its middle.
seed_libraries() {
  local dir=$1 library name size dynamic offset
  shift
  mkdir -p "$dir"
  for library in "$@"; do
    name=$(basename "$library")
    objcopy --strip-all "$library" "$dir/$name"
    size=$(stat -c %s "$dir/$name")
    for part in 2 3 8; do head -c $((size / part)) "$dir/$name" >"$dir/$name.cut$part"; done
    head -c 64 "$dir/$name" >"$dir/$name.header"
    dynamic=$(($(readelf -lW "$dir/$name" | awk '$1 == "DYNAMIC" { print $2 }')))
    for offset in 4 18 32 56 72 96 $((dynamic + 8)) $((dynamic + 40)) $((size / 2)); do
      cp "$dir/$name" "$dir/$name.set$offset"
      printf '\377' | dd of="$dir/$name.set$offset" bs=1 seek="$offset" conv=notrunc status=none
    done
  done
}
seed_libraries "$scratch/shared_object" "$build/libsmdhost.so.1" "$root/tests/fuzz/corpus/shared_object/tiny.so"
status=0
for corpus in "$root"/tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  harness=$(find "$build" -name "${name}_fuzzer" -type f -perm -u+x | head -n 1)
  if [ -z "$harness" ]; then
    echo "$name: harness not built" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  # The command and settings harnesses read JSON: the dictionary takes them to the reader's limits;
  # the register file's holds the names of signals, alarms and states.
  options=()
  case $name in
    device_io_control | init_setting) options+=("-dict=$root/tests/fuzz/json.dict") ;;
    register_file) options+=("-dict=$root/tests/fuzz/register_file.dict") ;;
  esac
  if (cd "$scratch" && "$harness" -max_total_time="$seconds" -print_final_stats=1 "${options[@]}" \
        -artifact_prefix="$scratch/$name-" "$scratch/$name" "$corpus" >"$log" 2>&1); then
    result="no findings"
  else
    artifact=$(find "$scratch" -maxdepth 1 -name "$name-*" | head -n 1)
    result="FINDING (artifact: ${artifact:-none})"
    tail -n 40 "$log" >&2
    mkdir -p "$root/build-fuzz-findings"
    cp "$scratch/$name-"* "$root/build-fuzz-findings/" 2>/dev/null || true
    status=1
  fi
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "$name: ${execs:-0} executions in ${seconds} s, $result"
done
exit $status
