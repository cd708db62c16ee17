// What a test run under qemu-user (make test-cross) cannot show, for the few tests that check
// it only where the platform provides it. Header-only: unit tests use it without test_support.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kestrovan::testenv {

// The ELF machine of a program, 0 when unknown.
inline int ElfMachine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Elf32_Ehdr h{};  // e_machine sits at the same offset in 32- and 64-bit headers
  ssize_t n = read(fd, &h, sizeof(h));
  close(fd);
  return n == static_cast<ssize_t>(sizeof(h)) ? h.e_machine : 0;
}

// Whether the host's program at path is built for the architecture this test runs as. An
// emulated test runs the host's own tools, which are built for another one.
inline bool SameArchitectureAsTest(const std::string& path) {
  return ElfMachine(path) == ElfMachine("/proc/self/exe");
}

}  // namespace kestrovan::testenv
