// Replays every kept fuzz input (fuzz/corpus/<target>/ and fuzz/regressions/<target>/) through the
// body of its target. A body aborts on a broken check, and the sanitizers of the test build catch
// the rest. Each input runs on a thread with the large stack that hub data gets in the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/base/thread.h"
#include "common/platform/files.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {

// Names the parameter in test listings by its target, not by its bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Inputs(std::string_view target, const char* kind) {
  std::vector<std::string> files;
  fs::path dir = fs::path(KS_FUZZ_SOURCE_DIR) / kind / target;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInput) {
  const Target& t = GetParam();
  std::vector<std::string> files = Inputs(t.name, "corpus");
  EXPECT_FALSE(files.empty()) << "no corpus for " << t.name;
  std::vector<std::string> regressions = Inputs(t.name, "regressions");
  files.insert(files.end(), regressions.begin(), regressions.end());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Expected<std::string> input = ReadFile(file);
    ASSERT_TRUE(input.ok()) << input.error().message();
    Thread worker;
    ASSERT_TRUE(
        worker
            .Start([&] { t.body(reinterpret_cast<const uint8_t*>(input->data()), input->size()); })
            .ok());
    worker.Join();
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         ::testing::ValuesIn(AllTargets().begin(), AllTargets().end()),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kestrovan::fuzz
