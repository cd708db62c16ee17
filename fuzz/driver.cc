// The libFuzzer entry point of one target, chosen at build time by KS_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

#define KS_FUZZ_STRINGIFY2(x) #x
#define KS_FUZZ_STRINGIFY(x) KS_FUZZ_STRINGIFY2(x)

namespace {

kestrovan::fuzz::Body FindBody() {
  const kestrovan::fuzz::Target* t = kestrovan::fuzz::FindTarget(KS_FUZZ_STRINGIFY(KS_FUZZ_TARGET));
  if (t == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", KS_FUZZ_STRINGIFY(KS_FUZZ_TARGET));
    std::abort();
  }
  return t->body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kestrovan::fuzz::Body body = FindBody();
  return body(data, size);
}
