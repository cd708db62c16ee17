# Cross build for 32-bit ARM, hard float (Debian armhf: ARMv7, 32-bit long, size_t and time_t):
#   cmake -S . -B build/cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KS_CROSS_TRIPLET arm-linux-gnueabihf)
set(KS_CROSS_QEMU qemu-arm)
set(KS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
