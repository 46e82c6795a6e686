// The console's pure logic: reduction, weights, statistics and mean kinetic temperature against
// hand-computed values, channel states, edit ranges, the sign-in throttle, the test e-mail limit,
// header decoding and CSV formatting.

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/clock.h"
#include "process.h"
#include "web/encoding.h"
#include "web/loggers.h"
#include "web/readings.h"
#include "web/server_health.h"
#include "web/test_email.h"
#include "web/throttle.h"
#include "web/web_settings.h"

namespace quenwick::web {
namespace {

// The id is set equal to the time. ch1 and ch2 fill the first two of the four values and the rest
// stay zero.
Reading reading(std::int64_t time, double ch1, double ch2 = 0) {
    Reading r;
    r.time = time;
    r.id = time;
    r.values = {ch1, ch2, 0, 0};
    return r;
}

TEST(Reducer, ABucketKeepsItsSpikeAndDip) {
    // 1000 readings of 20.0 at one per second, a spike of 80.0 at t=437 and a dip of -5.0 at
    // t=612; 10 buckets of 100 s.
    Reducer reducer(0, 999, 10, 1);
    for (int t = 0; t < 1000; ++t)
        reducer.add(reading(t, t == 437 ? 80.0 : t == 612 ? -5.0 : 20.0));
    const std::vector<Reading> kept = reducer.finish();
    // The span 0..999 is 1000 s, split over 10 buckets, which gives 100 s each.
    EXPECT_EQ(reducer.bucketSeconds(), 100);
    // 40 is four readings for each of the 10 buckets.
    ASSERT_LE(kept.size(), 40u);
    bool spike = false, dip = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        spike = spike || (kept[i].time == 437 && kept[i].values[0] == 80.0);
        dip = dip || (kept[i].time == 612 && kept[i].values[0] == -5.0);
        if (i > 0) {
            EXPECT_LT(kept[i - 1].time, kept[i].time) << "kept readings in time order";
        }
    }
    EXPECT_TRUE(spike);
    EXPECT_TRUE(dip);
    // The first and last readings of the range survive reduction as well.
    EXPECT_EQ(kept.front().time, 0);
    EXPECT_EQ(kept.back().time, 999);
}

// Three readings against 500 buckets leave nothing to merge, so each reading comes back unchanged,
// including its second channel.
TEST(Reducer, FewReadingsStayAsTheyAre) {
    Reducer reducer(0, 100, 500, 2);
    const std::vector<Reading> in = {reading(1, 1, 5), reading(50, 2, 6), reading(99, 3, 7)};
    for (const Reading& r : in)
        reducer.add(r);
    const std::vector<Reading> kept = reducer.finish();
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kept[i].time, in[i].time);
        EXPECT_EQ(kept[i].values[1], in[i].values[1]);
    }
}

TEST(Reducer, EachChannelKeepsItsOwnExtremes) {
    // A single bucket covers all 100 s. It must still keep both channel 1's maximum at t=10 and
    // channel 2's minimum at t=70, which are different readings.
    Reducer reducer(0, 99, 1, 2);
    for (int t = 0; t < 100; ++t)
        reducer.add(reading(t, t == 10 ? 9.0 : 1.0, t == 70 ? -9.0 : 1.0));
    const std::vector<Reading> kept = reducer.finish();
    bool ch1 = false, ch2 = false;
    for (const Reading& r : kept) {
        ch1 = ch1 || (r.time == 10 && r.values[0] == 9.0);
        ch2 = ch2 || (r.time == 70 && r.values[1] == -9.0);
    }
    EXPECT_TRUE(ch1);
    EXPECT_TRUE(ch2);
}

// A middle reading weighs half of each neighbouring interval, and an end reading takes its one
// interval in full. For times 0, 60, 180 the intervals are 60 and 120, so the weights are 60,
// (60+120)/2 = 90 and 120. A lone reading weighs 1.
TEST(Weights, HalfIntervalsWithGapsCountedAsTheMedian) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> times;
        std::vector<double> weights;
    };
    const Case cases[] = {
        {"single", {100}, {1}},
        {"even", {0, 60, 120}, {60, 60, 60}},
        {"uneven", {0, 60, 180}, {60, 90, 120}},
        // Intervals 60, 60, 3600, 60: median 60, the gap of 3600 counts as 60.
        {"gap", {0, 60, 120, 3720, 3780}, {60, 60, 60, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> w = readingWeights(c.times);
        ASSERT_EQ(w.size(), c.weights.size());
        for (std::size_t i = 0; i < w.size(); ++i)
            EXPECT_DOUBLE_EQ(w[i], c.weights[i]) << i;
    }
}

// The expected value uses an activation energy over the gas constant of 10000 K. It averages
// exp(-10000/T) in kelvin, weighted, then inverts the average and converts back to °C.
TEST(Statistics, MeanKineticTemperatureByHand) {
    // Equal weights, 20 °C and 30 °C: Tk = 10000 / -ln((e^(-10000/293.15) + e^(-10000/303.15))/2).
    const double expected =
        10000.0 / -std::log((std::exp(-10000.0 / 293.15) + std::exp(-10000.0 / 303.15)) / 2) -
        273.15;
    EXPECT_NEAR(meanKineticTemperature({20.0, 30.0}, {1, 1}), expected, 1e-9);
    EXPECT_NEAR(expected, 26.26, 0.01);  // above the arithmetic mean of 25, as it must be
    // A constant temperature is its own mean kinetic temperature.
    EXPECT_NEAR(meanKineticTemperature({5.0, 5.0, 5.0}, {1, 7, 3}), 5.0, 1e-9);
    // Weights count: three units at 30 °C against one at 20 °C.
    const double weighted =
        10000.0 / -std::log((std::exp(-10000.0 / 293.15) + 3 * std::exp(-10000.0 / 303.15)) / 4) -
        273.15;
    EXPECT_NEAR(meanKineticTemperature({20.0, 30.0}, {1, 3}), weighted, 1e-9);
}

TEST(Statistics, RangeOfOneChannelWithAGap) {
    LoggerRow logger;
    logger.loggerType = 1;  // CH1 temperature, CH2 humidity
    logger.channels.resize(2);
    // Limits are in tenths: 250 and 100 mean 25.0 and 10.0, and 800 and 200 mean 80.0 and 20.0.
    logger.channels[0] = {std::nullopt, "C", 250, 100, 0, true};
    logger.channels[1] = {std::nullopt, "%RH", 800, 200, 0, false};
    StatisticsInput in;
    // Readings every 60 s, then a two-hour gap (counted as 60 s), then two more.
    in.times = {0, 60, 120, 7320, 7380};
    in.values[0] = {20.0, 26.0, 24.0, 9.0, 20.0};
    in.values[1] = {50.0, 50.0, 50.0, 50.0, 90.0};
    // Intervals here are 60, 60, 7200 and 60 with a median of 60. So the reading of 9.0 at t=7320
    // weighs (60+60)/2 = 60, and the gap adds no time below the limit.
    const auto stats = computeStatistics(in, logger);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].count, 5u);
    EXPECT_DOUBLE_EQ(stats[0].minimum, 9.0);
    EXPECT_DOUBLE_EQ(stats[0].maximum, 26.0);
    EXPECT_DOUBLE_EQ(stats[0].mean, (20.0 + 26.0 + 24.0 + 9.0 + 20.0) / 5);
    EXPECT_DOUBLE_EQ(stats[0].secondsAbove, 60);  // 26.0 >= 25.0
    EXPECT_DOUBLE_EQ(stats[0].secondsBelow, 60);  // 9.0 <= 10.0
    ASSERT_TRUE(stats[0].meanKinetic.has_value());
    EXPECT_NEAR(*stats[0].meanKinetic,
                meanKineticTemperature({20.0, 26.0, 24.0, 9.0, 20.0}, {60, 60, 60, 60, 60}), 1e-9);
    EXPECT_FALSE(stats[1].meanKinetic.has_value()) << "humidity has no kinetic temperature";
    EXPECT_DOUBLE_EQ(stats[1].secondsAbove, 60);  // 90 %RH >= 80
}

// The kinetic temperature is computed on the Celsius equivalents, because the formula works in
// kelvin. The result is then converted back with ×9/5+32.
TEST(Statistics, FahrenheitGoesThroughCelsius) {
    LoggerRow logger;
    logger.temperatureUnit = 1;
    logger.channels.resize(1);
    logger.channels[0] = {std::nullopt, "F", 1000, 0, 0, true};
    StatisticsInput in;
    in.times = {0, 60};
    in.values[0] = {68.0, 86.0};  // 20 °C and 30 °C
    const auto stats = computeStatistics(in, logger);
    const double celsius = meanKineticTemperature({20.0, 30.0}, {60, 60});
    EXPECT_NEAR(*stats[0].meanKinetic, celsius * 9 / 5 + 32, 1e-9);
}

// Limits are in tenths: 100 and 300 mean 10.0 and 30.0. A value equal to a limit is already an
// alarm, and when both limits are equal, values below are low and values above are high.
TEST(ChannelState, LimitsAreInclusiveAlarms) {
    struct Case {
        double value;
        std::int32_t low, high;
        ChannelState state;
    };
    const Case cases[] = {
        {10.0, 100, 300, ChannelState::kLow},  {10.1, 100, 300, ChannelState::kOk},
        {29.9, 100, 300, ChannelState::kOk},   {30.0, 100, 300, ChannelState::kHigh},
        {-5.3, -100, 0, ChannelState::kOk},    {5.0, 100, 100, ChannelState::kLow},
        {15.0, 100, 100, ChannelState::kHigh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(channelState(c.value, c.low, c.high), c.state);
    }
}

// A bare host gets port 8080, and brackets around an IPv6 host are stripped. The port must be
// digits only and between 1 and 65535. An empty host or an unclosed bracket is refused.
TEST(Listen, AddressForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost", true, "localhost", 8080},
        {"host:0", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:80x", false, "", 0},
        {":80", false, "", 0},
        {"[::1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseListen(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

// A refusal names the offending field, in the form channels[i].name for channel fields.
TEST(LoggerEdit, EachFieldIsCheckedAgainstItsRange) {
    LoggerRow current;
    current.channels.resize(2);
    current.channels[0].high = 300;
    current.channels[0].low = 100;
    current.channels[1].high = 800;
    current.channels[1].low = 200;
    struct Case {
        const char* body;
        const char* refusedField;  ///< nullptr: accepted
    };
    // Worked edges: the refresh must be an integer in 1..65535, and a 17-character name or a
    // 33-character APN is refused. A high of 3276.8 is 32768 tenths, but a low of -3276.8 is
    // accepted. A low of 30.0 meets the unchanged high of 30.0 and is refused. A third channel, an
    // unknown key and an empty object are refused too.
    const Case cases[] = {
        {R"({"refresh": 10})", nullptr},
        {R"({"refresh": 0})", "refresh"},
        {R"({"refresh": 65536})", "refresh"},
        {R"({"refresh": 1.5})", "refresh"},
        {R"({"refresh": "10"})", "refresh"},
        {R"({"alarm": 2})", "alarm"},
        {R"({"name": "Cold room 1"})", nullptr},
        {R"({"name": "冷库一号"})", nullptr},
        {R"({"name": "seventeen chars.."})", "name"},
        {R"({"name": ""})", "name"},
        {R"({"apn": "internet"})", nullptr},
        {R"({"apn": "a-very-long-access-point-name-000"})", "apn"},
        {R"({"channels": [{"high": 35.5}]})", nullptr},
        {R"({"channels": [{"high": 3276.8}]})", "channels[0].high"},
        {R"({"channels": [{}, {"low": -3276.8}]})", nullptr},
        {R"({"channels": [{"low": 30.0}]})", "channels[0].low"},
        {R"({"channels": [{}, {}, {}]})", "channels"},
        {R"({"channels": [{"unit": "%RH"}]})", nullptr},
        {R"({"channels": [{"unit": "ten chars!"}]})", "channels[0].unit"},
        {R"({"channels": [{"colour": 1}]})", "channels[0].colour"},
        {R"({"log_check": 0})", "log_check"},
        {R"({})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        LoggerEdit edit;
        const auto error = buildEdit(nlohmann::json::parse(c.body), current, edit);
        if (c.refusedField == nullptr) {
            EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->field, c.refusedField);
        }
    }
}

// Limits are stored as tenths in strings. -0.5 becomes -5, and -20.25 × 10 = -202.5 is stored as
// -203. oldValues keeps the previous high in units, 300 tenths being 30.0.
TEST(LoggerEdit, LimitsGoInTenths) {
    LoggerRow current;
    current.channels.resize(1);
    current.channels[0].high = 300;
    current.channels[0].low = 100;
    LoggerEdit edit;
    ASSERT_FALSE(buildEdit(nlohmann::json::parse(R"({"channels":[{"high":-0.5,"low":-20.25}]})"),
                           current, edit));
    ASSERT_EQ(edit.ints.size(), 2u);
    EXPECT_EQ(edit.ints[0], (std::pair<std::string, std::string>{"log_onehigh", "-5"}));
    EXPECT_EQ(edit.ints[1], (std::pair<std::string, std::string>{"log_onelow", "-203"}));
    EXPECT_EQ(edit.oldValues["channels[0].high"], 30.0);
}

// The id is matched as a whole number, so 21 and 12 never match 2, and every copy of the id is
// removed. nullopt means the id was absent, which differs from "" for a list that became empty.
// The output is always comma-separated, whatever separators the input used.
TEST(AreaList, RemovingALoggerKeepsTheOthersAsTheServerReadsThem) {
    struct Case {
        const char* name;
        const char* list;
        std::int64_t id;
        std::optional<std::string> kept;
    };
    const Case cases[] = {
        {"middle", "1,2,3", 2, "1,3"},
        {"first", "2,3", 2, "3"},
        {"only", "2", 2, ""},
        {"twice", "2,5,2", 2, "5"},
        {"absent", "1,3", 2, std::nullopt},
        {"a longer number that starts alike", "21,12", 2, std::nullopt},
        {"blanks and other separators", " 1; 2;3", 2, "1,3"},
        {"trailing separator", "1,2,", 2, "1"},
        {"empty", "", 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(idListWithout(c.list, c.id), c.kept);
    }
}

// Coding names match in any case, and "*" counts. A q of zero, in any number of decimals, refuses
// gzip. identity alone does not accept it.
TEST(Encoding, GzipOnlyWhereTheClientTakesIt) {
    struct Case {
        const char* header;
        bool gzip;
    };
    const Case cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"identity", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(acceptsGzip(c.header), c.gzip);
    }
}

// %xx escapes decode in either hex case and a plus stays a plus. A malformed escape makes the
// whole value nullopt, never a partial decoding.
TEST(Encoding, PercentEncodedHeaderValues) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"plain", "Probe moved", "Probe moved"},
        {"escapes in either case", "a%20b%2fc%2F", "a b/c/"},
        {"UTF-8", "%E5%86%B7%E5%BA%93", "冷库"},
        {"a plus stays", "a+b", "a+b"},
        {"a percent at the end", "100%", std::nullopt},
        {"one digit", "%4", std::nullopt},
        {"not hex", "%G1", std::nullopt},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentDecoded(c.text), c.decoded);
    }
}

// take reports 0 in retry on success, or else the seconds left; a turn taken at 1000 gives retry 1
// at 1059 and is free again at 1060. giveBack restores a turn only when the time passed matches
// the time the turn was taken. When the clock goes back, as from 1060 to 900, the wait is capped
// at 60 s.
TEST(TestEmailLimit, OnePerAreaAMinute) {
    TestEmailLimit limit;
    std::int64_t retry = -1;
    EXPECT_TRUE(limit.take(1, 1000, retry));
    EXPECT_EQ(retry, 0);
    EXPECT_TRUE(limit.take(2, 1000, retry)) << "each area has its own turn";
    EXPECT_FALSE(limit.take(1, 1000, retry));
    EXPECT_EQ(retry, 60);
    limit.giveBack(2, 999);
    EXPECT_FALSE(limit.take(2, 1001, retry)) << "only the turn taken then is handed back";
    limit.giveBack(2, 1000);
    EXPECT_TRUE(limit.take(2, 1001, retry)) << "a test that was never queued does not count";
    EXPECT_FALSE(limit.take(1, 1059, retry));
    EXPECT_EQ(retry, 1);
    EXPECT_TRUE(limit.take(1, 1060, retry));
    EXPECT_FALSE(limit.take(1, 900, retry)) << "a clock set back waits at most a minute";
    EXPECT_EQ(retry, 60);
}

// Failures count both against the name, from any address, and against the address, for any name.
// After kFreeFailures, each further failure lengthens the wait, up to kMaxWaitSeconds.
// kForgetSeconds without news clears the count, and a success clears that name.
TEST(Throttle, WaitsGrowPerNameAndPerAddress) {
    platform::ManualClock clock(1000000);
    SignInThrottle throttle(clock);
    for (int i = 0; i < SignInThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.waitSeconds("alice", "10.0.0.1"), 0) << i;
        throttle.failed("alice", "10.0.0.1");
    }
    EXPECT_EQ(throttle.waitSeconds("alice", "10.0.0.9"), 1) << "per name, from any address";
    EXPECT_EQ(throttle.waitSeconds("bob", "10.0.0.1"), 1) << "per address, for any name";
    EXPECT_EQ(throttle.waitSeconds("bob", "10.0.0.9"), 0);
    clock.advanceMs(1000);
    throttle.failed("alice", "10.0.0.1");
    EXPECT_EQ(throttle.waitSeconds("alice", "10.0.0.9"), 2);
    for (int i = 0; i < 20; ++i)
        throttle.failed("alice", "10.0.0.1");
    EXPECT_EQ(throttle.waitSeconds("alice", "10.0.0.9"), SignInThrottle::kMaxWaitSeconds);
    clock.advanceMs(SignInThrottle::kForgetSeconds * 1000);
    EXPECT_EQ(throttle.waitSeconds("alice", "10.0.0.9"), 0) << "forgotten after an hour";
    throttle.failed("carol", "10.0.0.2");
    throttle.succeeded("carol");
    EXPECT_EQ(throttle.waitSeconds("carol", "10.0.0.3"), 0);
}

// localedef builds de_DE into a private folder, and LOCPATH tells glibc to look there. The
// snprintf check proves the decimal comma is really in force before csvLine is tested.
TEST(Csv, DotDecimalsWhateverTheLocale) {
    // A locale with a decimal comma, built in a private folder (the system may have none).
    const std::string dir = ::testing::TempDir() + "web-locales-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    if (testsupport::runCommand("localedef", {"-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"})
            .exitCode != 0)
        GTEST_SKIP() << "no de_DE locale could be made";
    ::setenv("LOCPATH", dir.c_str(), 1);
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 21.5);
    EXPECT_STREQ(printed, "21,5") << "the locale really writes decimal commas";
    // A POSIX TZ offset counts hours west, so "UTC-8" is eight hours east, which gives +08:00 in
    // the expected line.
    setenv("TZ", "UTC-8", 1);
    tzset();
    Reading r;
    r.time = 1709251200;  // 2024-03-01T00:00:00Z
    r.values = {-5.3, 23.5, 0, 0};
    // Only the first two channels are written, and each line ends with CRLF.
    const std::string line = csvLine(r, 2);
    // Locale and TZ are restored before the comparison, so a failing EXPECT cannot leave them
    // changed for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    unsetenv("TZ");
    tzset();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(line, "2024-03-01T08:00:00+08:00,-5.3,23.5\r\n");
}

// Comment lines, blank lines, a value that is not a number and a name with no value are skipped.
// Labels stay part of the key, exponent notation is read, and the last line needs no newline.
TEST(ServerHealth, ReadsSamplesAndSkipsWhatIsNoSample) {
    const auto m = parseMetricsText(
        "# HELP quenwick_held_rows Rows held.\n"
        "# TYPE quenwick_held_rows gauge\n"
        "quenwick_held_rows 17\n"
        "quenwick_loggers_known{link=\"serial\"} 3\n"
        "quenwick_network_check_duration_seconds_sum 1.5e-05\n"
        "quenwick_broken not-a-number\n"
        "quenwick_no_value\n"
        "\n"
        "quenwick_last_line_without_newline 4");
    const std::map<std::string, double> expected = {
        {"quenwick_held_rows", 17},
        {"quenwick_loggers_known{link=\"serial\"}", 3},
        {"quenwick_network_check_duration_seconds_sum", 1.5e-05},
        {"quenwick_last_line_without_newline", 4},
    };
    EXPECT_EQ(m, expected);
}

TEST(ServerHealth, AnEndpointOnEveryInterfaceIsReadOnLoopback) {
    struct Case {
        const char* listen;
        const char* target;
    } cases[] = {{"0.0.0.0", "127.0.0.1"},
                 {"::", "::1"},
                 {"127.0.0.1", "127.0.0.1"},
                 {"192.0.2.7", "192.0.2.7"},
                 {"::1", "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        EXPECT_EQ(metricsTarget(MetricsAddress{c.listen, 9464}), (MetricsAddress{c.target, 9464}));
    }
}

}  // namespace
}  // namespace quenwick::web
