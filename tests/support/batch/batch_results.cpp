// When a program's tests run together in one process (EQIR_BATCH_RESULTS names a folder), each
// test that passed leaves an empty file named after it there, so that CTest's entry for that test
// reads the verdict instead of starting the program again for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class TBatchResults : public testing::EmptyTestEventListener {
 public:
  explicit TBatchResults(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    if (!info.result()->Passed()) return;
    // A parameterised test's name holds '/': its verdict lies in subfolders, as the launcher
    // looks for it.
    const auto file = folder_ / (std::string(info.test_suite_name()) + "." + info.name());
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream out(file);
    if (!out) {
      // Without its verdict the test runs again alone: slower, never wrong.
      std::fprintf(stderr, "batch: cannot record %s\n", file.c_str());
    }
  }

 private:
  std::filesystem::path folder_;
};

const bool registered = [] {
  if (const char* folder = std::getenv("EQIR_BATCH_RESULTS"); folder && *folder)
    testing::UnitTest::GetInstance()->listeners().Append(new TBatchResults(folder));
  return true;
}();

}  // namespace
