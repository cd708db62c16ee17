# Shared part of the Debian cross toolchains (arm64.cmake, armhf.cmake): the cross compiler of
# KS_CROSS_TRIPLET, that architecture's multiarch libraries from /usr/lib/<triplet>, and qemu-user
# to run what the build runs (test discovery, ctest). Installed by
# `scripts/install-deps.sh --arch ARCH`.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KS_CROSS_TRIPLET}-g++)
# Debian's multiarch layout: find_library, find_package(... CONFIG) and find_path look in
# /usr/lib/<triplet> and /usr/include/<triplet> with the host's root as the root.
set(CMAKE_LIBRARY_ARCHITECTURE ${KS_CROSS_TRIPLET})
# Programs (ccache, pkg-config, git, dpkg-shlibdeps) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# No <triplet>-pkg-config wrapper is packaged: point pkg-config at the foreign .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KS_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
# gtest_discover_tests and add_test run the foreign programs through the emulator; programs
# that those start (the satellite under test) need the binfmt_misc registration as well.
find_program(KS_QEMU ${KS_CROSS_QEMU}-static)
if(KS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KS_QEMU})
endif()
