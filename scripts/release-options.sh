# The configure options of the build people run (scripts/run.sh), which the test command
# (scripts/test.sh) also builds, with the tests, and runs the C++ suites on: GCC, Release.
# Sourced by both.
# shellcheck disable=SC2034
release_options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DOSTREL_BENCH=OFF -DOSTREL_PCH=ON)
