// Checks of the fuzz bodies: a failed check prints what failed and aborts, so that libFuzzer
// keeps the input and the replay test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrovan::fuzz {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition,
                              std::string_view detail);

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace kestrovan::fuzz

// Aborts with the condition's text unless condition holds; FUZZ_CHECK_MSG adds a detail (any
// text, such as the values compared).
#define FUZZ_CHECK(condition) FUZZ_CHECK_MSG(condition, "")
#define FUZZ_CHECK_MSG(condition, detail)                                                     \
  do {                                                                                        \
    if (!(condition)) ::kestrovan::fuzz::CheckFailed(__FILE__, __LINE__, #condition, detail); \
  } while (0)
