# Cross build for 32-bit ARM, hard float (Debian armhf: ARMv7, 32-bit long and size_t; glibc's
# off_t and time_t are 32-bit too unless asked otherwise, which cmake/settings.cmake does):
#   cmake -S . -B build/release-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KS_CROSS_TRIPLET arm-linux-gnueabihf)
set(KS_CROSS_QEMU qemu-arm)
set(KS_DEB_ARCH armhf)
# g++ notes on every std::map iterator passed by value that its 32-bit ARM calling convention
# changed in GCC 7.1; everything linked here is built by GCC 12, so the note never applies.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
