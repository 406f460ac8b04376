# LanternFolio developer entry points. Every target is idempotent.
PYTHON ?= python3.11
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
APT_PACKAGES := build-essential cmake ninja-build pkg-config libzstd-dev libssl-dev libabsl-dev \
	libgtest-dev libbenchmark-dev unicode-data
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev

.PHONY: deps install test test-cpp test-asan test-py demo bench fuzz clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

install: deps $(VPY)
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "cmake>=3.25" ninja pytest numpy hypothesis zstandard
	$(VPY) -m pip install -q --no-build-isolation ".[test]"

build/plain/CMakeCache.txt:
	cmake -S . -B build/plain -G Ninja -DLF_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

build/asan/CMakeCache.txt:
	cmake -S . -B build/asan -G Ninja -DLF_BUILD_TESTS=ON -DLF_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

test-cpp: deps build/plain/CMakeCache.txt
	cmake --build build/plain -j $(JOBS)
	ctest --test-dir build/plain --output-on-failure -j $(JOBS)

test-asan: deps build/asan/CMakeCache.txt
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-py: install
	$(VPY) -m pytest tests

test: test-cpp test-asan test-py

demo: install
	$(VPY) -m lanternfolio.demo

bench: install
	$(VPY) -m pip install -q --no-build-isolation ".[bench]"
	cmake -S . -B build/bench -G Ninja -DLF_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	@if [ -x build/bench/bench/vector_scan_bench ]; then build/bench/bench/vector_scan_bench 128 1; fi
	build/bench/bench/bm25_bench
	build/bench/bench/filter_bench 100000
	build/bench/bench/memory_bench 20000
	$(VPY) bench/bench_vector.py --chunks 20000 --queries 50 --rounds 3
	$(VPY) bench/bench_keyword.py --chunks 20000 --queries 100 --rounds 3 --floor-chunks 5000 --floor-queries 10
	$(VPY) bench/bench_ingest.py --sizes 10000,100000 --repeat-small 1
	$(VPY) bench/bench_persist.py --chunks 20000 --rounds 3

fuzz: deps
	@missing=""; for p in $(FUZZ_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@[ -f build/fuzz/CMakeCache.txt ] || CC=clang-16 CXX=clang++-16 CXXFLAGS="-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined" \
	  cmake -S . -B build/fuzz -G Ninja -DLF_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build $(VENV)
