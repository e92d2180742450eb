# Shared by fuzz/run-corpus and bench/fuzz: the fuzz build directory and the target list.
# FUZZ_BUILD overrides the build directory (default: build-fuzz beside the sources).
FUZZ_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_BUILD=${FUZZ_BUILD:-$FUZZ_SOURCE/build-fuzz}
FUZZ_TARGETS="packet server package pkgmeta defpacks listing sfdisk names snapshot"

# Configures (clang, FUZZ=ON) when needed and builds every target; quiet unless it fails.
fuzz_build() {
  local log=$FUZZ_BUILD/fuzz-build.log
  mkdir -p "$FUZZ_BUILD"
  if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$FUZZ_SOURCE" -B "$FUZZ_BUILD" -DFUZZ=ON >"$log" 2>&1 ||
      { cat "$log"; echo "fuzz: configuring $FUZZ_BUILD failed" >&2; return 1; }
  fi
  cmake --build "$FUZZ_BUILD" --target fuzz_all -j2 >"$log" 2>&1 ||
    { tail -40 "$log"; echo "fuzz: building the targets failed" >&2; return 1; }
}

# The working folder of target $1: its corpus (the checked-in cases copied in, and whatever
# earlier runs found: libFuzzer adds to it, never to the checked-in seeds), crash files beside
# it, removed at the start of each run.
# $2 names the area (default fuzz-work), so that fuzz/run-corpus and a long bench/fuzz run at
# the same time never share a folder.
fuzz_workdir() {
  local work=$FUZZ_BUILD/${2:-fuzz-work}/$1
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/*.log
  cp -n "$FUZZ_SOURCE/fuzz/corpus/$1/"* "$work/corpus/" 2>/dev/null || true
  echo "$work"
}
