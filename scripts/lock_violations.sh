#!/usr/bin/env bash
# scripts/lock_violations.sh - after scripts/build.sh tsa: shows that the lock
# analysis of the driver is switched on and that its annotations are in
# place. tests/driver/lock_violations.cpp is compiled with the very command
# the tsa build uses for a driver source: as it stands it must compile, and
# each of its LOCK_CASEs must fail with a thread-safety error.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 - <<'EOF'
import json, os, re, shlex, subprocess, sys

source = os.path.abspath("tests/driver/lock_violations.cpp")
commands = json.load(open("build/tsa/compile_commands.json"))
reference = next((c for c in commands if c["file"].endswith("/driver/frame/halt.cpp")), None)
if reference is None:
    sys.exit("lock violations: build/tsa has no compile command for the driver (run scripts/build.sh tsa)")
arguments = shlex.split(reference["command"])
# Keep the compiler and its flags; drop the source, the object and the
# dependency file, and only check.
kept, skip = [], False
for argument in arguments:
    if skip:
        skip = False
        continue
    if argument in ("-o", "-MT", "-MF", "-c"):
        skip = argument != "-c"
        continue
    if argument == "-MD" or argument.endswith("driver/frame/halt.cpp"):
        continue
    kept.append(argument)
kept += ["-fsyntax-only", source]

def compile_case(case):
    run = subprocess.run(kept + [f"-DLOCK_CASE={case}"], cwd=reference["directory"],
                         capture_output=True, text=True)
    return run.returncode, run.stderr

text = open(source).read()
count = int(re.search(r"#define LOCK_CASES (\d+)", text).group(1))
failed = 0
status, errors = compile_case(0)
if status != 0:
    print(f"lock violations: FAILED: {source} does not compile without a case:\n{errors}")
    sys.exit(1)
for case in range(1, count + 1):
    status, errors = compile_case(case)
    first = next((line for line in errors.splitlines() if "error:" in line), "")
    if status == 0:
        print(f"lock violations: FAILED: case {case} compiles; an annotation is missing or the analysis is off")
        failed += 1
    elif "-Wthread-safety" not in errors:
        print(f"lock violations: FAILED: case {case} fails for another reason:\n{errors}")
        failed += 1
    else:
        print(f"lock violations: case {case} refused: {first.split('error: ', 1)[1]}")
if failed:
    sys.exit(1)
print(f"lock violations: all {count} cases refused by the analysis")
EOF
