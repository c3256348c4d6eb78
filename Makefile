# The two set-up commands:
#   make demo   builds the main job (only) and runs its default run
#   make test   builds and runs every test, normal and sanitizer builds
.PHONY: demo test

demo:
	@scripts/setup.sh demo
	@scripts/build.sh normal mirelsim
	@build/normal/lab/mirelsim

test:
	@scripts/setup.sh
	@scripts/test.sh
