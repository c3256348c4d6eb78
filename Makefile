# The two set-up commands:
#   make demo   builds the main job (only) and runs its default run
#   make test   builds and runs every test, normal and sanitizer builds
#   make bench  builds and runs the benchmarks
.PHONY: demo test bench

demo:
	@scripts/setup.sh demo
	@scripts/build.sh normal mirelsim
	@build/normal/lab/mirelsim

test:
	@scripts/setup.sh
	@scripts/test.sh

bench:
	@scripts/setup.sh
	@scripts/bench.sh
