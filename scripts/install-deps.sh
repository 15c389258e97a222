#!/bin/bash
# Installs the Debian packages the build, tests, tools and benchmarks need.
# As root it installs what is missing; otherwise it prints the command to run.
set -euo pipefail

packages=(
  cmake make g++ git pkg-config
  libgtest-dev googletest libbenchmark-dev      # tests and benchmarks
  g++-mingw-w64-x86-64-posix wine64             # the Windows DLL and its tests under Wine
  libpng-dev libtiff-dev libdeflate-dev zlib1g-dev libjpeg62-turbo-dev  # the host tool's image files
  libvips-tools imagemagick                     # the tool's peers in the benchmark
  libopencv-imgproc-dev                         # peers in benchmarks
  gnuplot-nox                                   # the benchmark plot
  clang libclang-rt-14-dev                      # libFuzzer
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
