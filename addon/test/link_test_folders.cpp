// Every test of the link binary logs into a data folder of its own, so a line one test looks
// for is never rotated away by another's lines, whether they run in one process or side by side.
#include <gtest/gtest.h>

#include <optional>

#include "services/json_log.h"
#include "testing/temp_dir.h"

namespace {

class OwnDataFolder : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    folder_.emplace();
    JsonLogger::Instance().ResetForTesting();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    JsonLogger::Instance().ResetForTesting();
    folder_.reset();
  }
  std::optional<testsupport::DataFolder> folder_;
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnDataFolder);
  return true;
}();

}  // namespace
