// The pauses of a network logger between connection attempts.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backoff.h"
#include "options.h"

namespace {

using loggersim::Backoff;

// One row of the growth table: a Backoff built from firstMs and capMs must report these steps in
// order while nextPauseMs is called once per step, with no served() in between.
struct GrowthCase {
    // Also serves as the generated test name, so it must stay a valid test identifier with no
    // spaces.
    const char* name;
    int firstMs;
    int capMs;
    std::vector<int> steps;  ///< the step of each pause in turn, without a served connection
};

class BackoffGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(BackoffGrowth, StepsDoubleToTheCapAndEachPauseIsInTheUpperHalfOfItsStep) {
    const GrowthCase& c = GetParam();
    // The seed is fixed at 7 so a failing run repeats exactly; the test checks only ranges, never
    // exact jittered pauses.
    Backoff backoff(c.firstMs, c.capMs, 7);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        // ASSERT rather than EXPECT: once one step is wrong, every later step is off too, so the
        // loop stops at the first mismatch.
        ASSERT_EQ(backoff.stepMs(), c.steps[i]);
        const int pause = backoff.nextPauseMs();
        if (c.capMs > c.firstMs) {
            // The lower bound is step minus half the step, rounded down: step 1000 gives
            // 500..1000, step 1 gives 1..1 because 1 / 2 is 0, and step 0 gives exactly 0.
            EXPECT_GE(pause, c.steps[i] - c.steps[i] / 2);
            EXPECT_LE(pause, c.steps[i]);
        } else {
            // Taken only by the ConstantWhenCapIsTheFirst case, where cap equals first and every
            // pause must be exactly 500.
            EXPECT_EQ(pause, c.firstMs) << "without a cap above the first pause, no jitter";
        }
    }
}

// Worked cases: 300 doubles to 600, then 1200 is held at the cap of 1000; a zero first step moves
// to 1 instead of doubling 0 forever; 1500000000 doubled is 3000000000, past the int maximum of
// 2147483647, so the step must land on the 2100000000 cap and not wrap.
INSTANTIATE_TEST_SUITE_P(
    Loggersim, BackoffGrowth,
    testing::Values(GrowthCase{"FromHalfASecondToThirty",
                               500,
                               30000,
                               {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
                    GrowthCase{"CapNotAPowerOfTwoOfTheFirst", 300, 1000, {300, 600, 1000, 1000}},
                    GrowthCase{"ConstantWhenCapIsTheFirst", 500, 500, {500, 500, 500}},
                    GrowthCase{"ZeroFirstStillGrows", 0, 8, {0, 1, 2, 4, 8, 8}},
                    GrowthCase{"CapNearIntMaxDoesNotOverflow",
                               1500000000,
                               2100000000,
                               {1500000000, 2100000000, 2100000000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, AServedConnectionStartsOverAtTheFirstPause) {
    // Four pauses double the step 100, 200, 400, 800 and leave it at 1600, which the assert below
    // checks before served() is called.
    Backoff backoff(100, 3200, 1);
    for (int i = 0; i < 4; ++i)
        backoff.nextPauseMs();
    ASSERT_EQ(backoff.stepMs(), 1600);
    // served() puts the step back at the first pause: the next pause falls in 50..100 and the step
    // after it is 200 again.
    backoff.served();
    EXPECT_EQ(backoff.stepMs(), 100);
    const int pause = backoff.nextPauseMs();
    EXPECT_GE(pause, 50);
    EXPECT_LE(pause, 100);
    EXPECT_EQ(backoff.stepMs(), 200);
}

// Two hundred loggers cut off by one server's end must not come back in the same millisecond.
TEST(Backoff, LoggersSeededApartSpreadTheirPauses) {
    std::set<int> firstPauses;
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        // Each seed gets a fresh Backoff, so only the first pause of a step of 1000 is compared
        // across loggers.
        Backoff backoff(1000, 30000, seed);
        firstPauses.insert(backoff.nextPauseMs());
    }
    // More than half of the 200 first pauses must differ, and the smallest and largest must still
    // lie in the upper half of the 1000 step.
    EXPECT_GT(firstPauses.size(), 100u);
    EXPECT_GE(*firstPauses.begin(), 500);
    EXPECT_LE(*firstPauses.rbegin(), 1000);
}

TEST(Backoff, CommandLineTakesTheCapAndRefusesOneBelowTheFirstPause) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;  ///< a part of the expected error; empty: accepted
        // Expected reconnectMaxMs for accepted cases, -1 when the flag is absent; not read for
        // refused cases.
        int maxMs;
    };
    const std::vector<Case> cases = {
        {"Unset", {"tcp", "--connect", "127.0.0.1:9", "--sn", "AAAAAAAAAA"}, "", -1},
        {"Set",
         {"tcp", "--connect", "127.0.0.1:9", "--sn", "AAAAAAAAAA", "--reconnect-ms", "200",
          "--reconnect-max-ms", "30000"},
         "",
         30000},
        {"BelowFirst",
         {"tcp", "--connect", "127.0.0.1:9", "--sn", "AAAAAAAAAA", "--reconnect-ms", "200",
          "--reconnect-max-ms", "100"},
         "below",
         -1},
        {"NotANumber",
         {"tcp", "--connect", "127.0.0.1:9", "--sn", "AAAAAAAAAA", "--reconnect-max-ms", "x"},
         "bad value",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loggersim::Config config;
        // An empty string means the command line was accepted; otherwise it holds the error
        // message.
        const std::string error = loggersim::parseCommandLine(c.args, config);
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(config.reconnectMaxMs, c.maxMs);
        } else {
            // Only a part of the message is matched, so its wording can change around that part.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
