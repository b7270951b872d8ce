# Convenience wrapper around CMake + Ninja.
BUILD ?= build

.PHONY: all test bench clean
all:
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD)

test: all
	scripts/with-test-desktop ctest --test-dir $(BUILD) --output-on-failure

clean:
	rm -rf $(BUILD)
