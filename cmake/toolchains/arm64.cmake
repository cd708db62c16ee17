# Cross build for 64-bit ARM (Debian arm64):
#   cmake -S . -B build/release-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KS_CROSS_TRIPLET aarch64-linux-gnu)
set(KS_CROSS_QEMU qemu-aarch64)
set(KS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
