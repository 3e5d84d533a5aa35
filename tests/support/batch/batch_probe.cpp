// A test program for the launcher's own test: each test's outcome is chosen by the environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Asked(const char* what) {
    const char* asked = std::getenv("PROBE");
    return asked && std::string(asked).find(what) != std::string::npos;
}

TEST(Probe, Passes) {
    EXPECT_TRUE(true);
}

TEST(Probe, FailsWhenAsked) {
    EXPECT_FALSE(Asked("fail"));
}

// A run that stops inside a test with the status of a failure, before GoogleTest's closing line.
TEST(Probe, QuitsWhenAsked) {
    if (Asked("quit"))
        std::_Exit(1);
}

TEST(Probe, SkipsWhenAsked) {
    if (Asked("skip"))
        GTEST_SKIP() << "asked to skip";
}

class ProbeCases : public testing::TestWithParam<int> {};

TEST_P(ProbeCases, Pass) {
    EXPECT_GE(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeCases, testing::Values(0, 1));

}  // namespace

// A leak at exit, after every test passed: the batch's whole run must not count. A sanitizer's
// report with only a test's failure as the status must not count either.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (Asked("report"))
        std::fprintf(stderr, "==1==ERROR: AddressSanitizer: heap-use-after-free (probe)\n");
    if (Asked("exit"))
        return 3;
    return result;
}
