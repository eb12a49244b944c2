#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs them one at a time.
#   fuzz.sh [seconds-per-target] [target...]   default: 30 s for every target
#   fuzz.sh --write-seeds                       rewrites the seeds kept in the tree
# A target starts from its seeds (<folder>/FuzzSeeds/<target>/) and from what earlier runs
# added to build-fuzz/corpus/<target>/. A crash, leak, sanitizer report, broken promise or an
# input running longer than 30 s is a finding: the input is kept in build-fuzz/findings/<target>/,
# the command that replays it is printed, the other targets still run, and the script exits 1.
# DirectoryStubFuzz keeps one directory across inputs and checks for leaks only when its run
# ends: a leak there fails the run with LeakSanitizer's report in the log, but keeps no input.
set -euo pipefail
cd "$(dirname "$0")/.."

export CXX=clang++
folder=build-fuzz
scripts/setup.sh
if [[ ! -f $folder/build.ninja ]] || ! grep -q "CMAKE_BUILD_TYPE:STRING=Fuzz\$" "$folder/CMakeCache.txt"; then
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
fi
cmake --build "$folder" --target fuzzers -- --quiet

declare -A binaries seeds
names=()
while read -r name binary seed_folder; do
  names+=("$name")
  binaries[$name]=$binary
  seeds[$name]=$seed_folder
done <"$folder/fuzzers.txt"

if [[ ${1:-} == --write-seeds ]]; then
  for name in "${names[@]}"; do
    rm -rf "${seeds[$name]}"
    VDS_WRITE_FUZZ_SEEDS=${seeds[$name]} "${binaries[$name]}"
    echo "$name: $(ls "${seeds[$name]}" | wc -l) seeds in ${seeds[$name]}"
  done
  exit 0
fi

seconds=${1:-30}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: fuzz.sh [seconds-per-target] [target...] | --write-seeds" >&2; exit 2; }
shift || true
selected=("$@")
((${#selected[@]})) || selected=("${names[@]}")

failed=0
for name in "${selected[@]}"; do
  if [[ -z ${binaries[$name]:-} ]]; then
    echo "unknown target $name (known: ${names[*]})" >&2
    exit 2
  fi
  corpus=$folder/corpus/$name
  findings=$folder/findings/$name
  log=$folder/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  status=0
  "${binaries[$name]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[$name]}" >"$log" 2>&1 ||
    status=$?
  # A target that stops early may leave none of these lines.
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  echo "$name: ${executions:-?} executions, ${rate:-?}/s, ${coverage:-no coverage line} (log: $log)"
  if ((status != 0)); then
    failed=1
    echo "$name: FINDING (exit $status):" >&2
    grep -E 'ERROR|broken promise|SUMMARY|runtime error' "$log" | head -5 >&2 || true
    for input in $(grep -o "$findings/[^ ]*" "$log" | sort -u || true); do
      echo "  replay: ${binaries[$name]} $input" >&2
    done
  fi
done
exit "$failed"
