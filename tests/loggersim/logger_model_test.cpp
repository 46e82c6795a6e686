// The logger model on its own: every request code answered with the right layout and length,
// refusals, erase confirmation, package cutting and kept settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>

#include "logger_model.h"
#include "options.h"
#include "platform/local_time.h"
#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "protocol/text.h"
#include "sorvane/completion_length.h"

namespace loggersim {
namespace {

using protocol::readU16;
using protocol::readU32;

// Builds a time_t from a local wall-clock date through mktime; tm_isdst = -1 lets the library
// decide daylight saving, so the given hour is kept instead of being shifted by a guessed flag.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// A clock the test moves by hand.
struct FakeClock {
    // The time sits behind a shared_ptr so every clock handed out reads the same value and sees
    // moves the test makes later, such as adding 75 seconds.
    std::shared_ptr<std::time_t> now =
        std::make_shared<std::time_t>(localTime(2024, 3, 5, 10, 20, 30));
    Clock clock() const {
        // The lambda copies the pointer, not the FakeClock, so the logger's clock keeps the time
        // alive and follows it even where the FakeClock is a temporary.
        return [now = now] { return *now; };
    }
};

// Ten characters, the length the --sn option accepts for a serial given as text.
const char* const kSerial = "TS00000001";

std::vector<std::uint8_t> ask(LoggerModel& logger, std::uint8_t code,
                              std::vector<std::uint8_t> payload = {}) {
    // The request always carries the logger's own serial, so tests vary only the code and the
    // payload.
    return logger.respond(Request{logger.serial(), code, std::move(payload)});
}

// Both hosts must take the frame as one whole response: the server's assembler completing on
// its last byte (it does not know the desktop-only 0xD8), and the desktop's length rule, which
// stops a refused package at 24 bytes.
::testing::AssertionResult hostsTakeWhole(const std::vector<std::uint8_t>& frame) {
    // Reads bytes 14 and 15 without a size check; every response checked here is at least 21 bytes
    // long, and expectResponse asserts the length first.
    const std::uint8_t code = frame[14];
    const int desktop = sorvane::desktopCompletionLength(frame);
    const int desktopExpected =
        (code == 0xCA && frame[15] == 0) ? 24 : static_cast<int>(frame.size());
    if (desktop != desktopExpected) {
        return ::testing::AssertionFailure() << "desktop length " << desktop;
    }
    if (code == 0xD8)
        return ::testing::AssertionSuccess();
    protocol::FrameAssembler assembler;
    // Bytes go in one at a time; the match must come on the last byte, since a match earlier and
    // no match at all both fail the check.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (assembler.feed(frame[i], code).matched) {
            if (i + 1 != frame.size()) {
                return ::testing::AssertionFailure()
                       << "server completed the frame at " << i + 1 << " of " << frame.size();
            }
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "server never completed the frame";
}

void expectResponse(const std::vector<std::uint8_t>& frame, std::uint8_t requestCode,
                    std::uint8_t status, std::size_t length) {
    // ASSERT so that a wrong length ends this helper before the reads below and in hostsTakeWhole;
    // the calling test still continues.
    ASSERT_EQ(frame.size(), length);
    EXPECT_TRUE(protocol::frameIsValid(frame));
    const protocol::DeviceFrame view{frame};
    EXPECT_EQ(view.serial().text(), kSerial);
    // The response code is the request code plus one.
    EXPECT_EQ(view.code(), requestCode + 1);
    // Status 1 means accepted and 0 refused, as the cases below use it.
    EXPECT_EQ(view.status(), status);
    EXPECT_TRUE(hostsTakeWhole(frame));
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> list) {
    // Turns a brace list of literals into a byte vector that can stand as a payload argument.
    return list;
}

std::vector<std::uint8_t> confirmation() {
    // The erase codes accept this payload only in this order; the swapped case in
    // RefusesWithStatusZero is refused.
    return {protocol::kEraseConfirmation.begin(), protocol::kEraseConfirmation.end()};
}

TEST(LoggerModel, AnswersEveryCodeWithItsLayoutAndLength) {
    struct Case {
        const char* name;
        int format;
        std::uint8_t code;
        std::vector<std::uint8_t> payload;
        std::size_t length;
    };
    // Worked lengths: plain acknowledgements are 21 bytes; a first package is 539 = 27 + 64 × 8 =
    // 27 + 32 × 16, so 8- and 16-byte formats fill a package to the same length; current samples
    // of 37 and 45 bytes differ by 8, one 8-byte against one 16-byte record.
    const std::vector<Case> cases = {
        {"device info", 2, protocol::READ_DEVICE_INFO, {}, 39},
        {"set work state", 2, protocol::SET_WORK_STATE, {2}, 21},
        {"sync time", 2, protocol::SYNC_TIME, bytes({0x24, 0x03, 0x05, 0x10, 0x20, 0x30, 0, 0}),
         21},
        {"read record params", 2, protocol::READ_RECORD_PARAMS, {}, 133},
        {"write record params", 2, protocol::WRITE_RECORD_PARAMS,
         std::vector<std::uint8_t>(protocol::kRecordParamsSize), 21},
        {"read wireless params", 2, protocol::READ_WIRELESS_PARAMS, {}, 177},
        {"write wireless params", 2, protocol::WRITE_WIRELESS_PARAMS,
         std::vector<std::uint8_t>(protocol::kWirelessParamsSize), 21},
        {"current sample, 8-byte record", 1, protocol::READ_CURRENT_SAMPLE, {}, 37},
        {"current sample, format 2", 2, protocol::READ_CURRENT_SAMPLE, {}, 37},
        {"current sample, format 3", 3, protocol::READ_CURRENT_SAMPLE, {}, 45},
        {"current sample, format 5", 5, protocol::READ_CURRENT_SAMPLE, {}, 45},
        {"first package, 8-byte records", 2, protocol::UPLOAD_RECORD_PACKAGE, {1, 0}, 539},
        {"first package, 16-byte records", 6, protocol::UPLOAD_RECORD_PACKAGE, {1, 0}, 539},
        {"delete history", 2, protocol::DELETE_HISTORY, confirmation(), 21},
        {"erase all records", 2, protocol::ERASE_ALL_RECORDS, confirmation(), 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        // A fresh logger per case keeps writes and erases from reaching the next case; 100 records
        // are enough to fill the first package.
        LoggerModel logger({.serialNumber = kSerial, .records = 100, .recordFormat = c.format},
                           clock.clock());
        expectResponse(ask(logger, c.code, c.payload), c.code, 1, c.length);
    }
}

TEST(LoggerModel, DeviceInfoCarriesIdentityAndState) {
    FakeClock clock;
    LoggerModel logger({.serialNumber = kSerial,
                        .loggerType = 4,
                        .workState = 1,
                        .battery = 2,
                        .power = 0,
                        .model = "TH-40X",
                        .firmware = "2.1.7"},
                       clock.clock());
    auto frame = ask(logger, protocol::READ_DEVICE_INFO);
    // The device-info block starts at byte 16 and is cut with a fixed extent, as decodeDeviceInfo
    // takes it.
    auto block = std::span(frame).subspan<16, protocol::kDeviceInfoSize>();
    protocol::DeviceInfo info = protocol::decodeDeviceInfo(block);
    EXPECT_EQ(info, (protocol::DeviceInfo{"TH-40X", "2.1.7", 4, 1, 2, 0}));

    expectResponse(ask(logger, protocol::SET_WORK_STATE, {2}), protocol::SET_WORK_STATE, 1, 21);
    frame = ask(logger, protocol::READ_DEVICE_INFO);
    // Byte 31 of the device-info response carries the work state, now the 2 written by
    // SET_WORK_STATE.
    EXPECT_EQ(frame[31], 2) << "work state kept";
    frame = ask(logger, protocol::READ_CURRENT_SAMPLE);
    // Byte 16 of a current-sample response carries the same work state.
    EXPECT_EQ(frame[16], 2) << "work state in the current sample";
}

TEST(LoggerModel, RefusesWithStatusZero) {
    struct Case {
        const char* name;
        // Codes the logger answers with status 0; the second case refuses two codes and asks one
        // of them.
        std::set<std::uint8_t> refused;
        std::uint8_t code;
        std::vector<std::uint8_t> payload;
        std::size_t length;
    };
    // Refusals are 21 bytes except a package refusal at 26; packages count from 1, and 100 records
    // of 8 bytes make two, so package 0 and package 3 are both out of range.
    const std::vector<Case> cases = {
        {"refused device info", {protocol::READ_DEVICE_INFO}, protocol::READ_DEVICE_INFO, {}, 21},
        {"refused current sample",
         {protocol::READ_CURRENT_SAMPLE, protocol::READ_RECORD_PARAMS},
         protocol::READ_CURRENT_SAMPLE,
         {},
         21},
        {"refused package is 26 bytes",
         {protocol::UPLOAD_RECORD_PACKAGE},
         protocol::UPLOAD_RECORD_PACKAGE,
         {1, 0},
         26},
        {"package 0", {}, protocol::UPLOAD_RECORD_PACKAGE, {0, 0}, 26},
        {"package beyond the total", {}, protocol::UPLOAD_RECORD_PACKAGE, {3, 0}, 26},
        {"delete without confirmation", {}, protocol::DELETE_HISTORY, {0, 0}, 21},
        {"erase with swapped confirmation",
         {},
         protocol::ERASE_ALL_RECORDS,
         {protocol::kEraseConfirmation[1], protocol::kEraseConfirmation[0]},
         21},
        {"clock with a non-decimal digit",
         {},
         protocol::SYNC_TIME,
         bytes({0x24, 0x1A, 0x05, 0x10, 0x20, 0x30, 0, 0}),
         21},
        {"clock with month 13",
         {},
         protocol::SYNC_TIME,
         bytes({0x24, 0x13, 0x05, 0x10, 0x20, 0x30, 0, 0}),
         21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        // 100 records of 8 bytes: two packages.
        LoggerModel logger({.serialNumber = kSerial, .records = 100, .refused = c.refused},
                           clock.clock());
        const auto frame = ask(logger, c.code, c.payload);
        expectResponse(frame, c.code, 0, c.length);
        // Checked for every case, including the delete and erase requests refused for a wrong
        // confirmation.
        EXPECT_EQ(logger.recordCount(), 100) << "a refusal changes nothing";
    }
}

TEST(LoggerModel, EraseNeedsTheConfirmationCode) {
    for (std::uint8_t code : {protocol::DELETE_HISTORY, protocol::ERASE_ALL_RECORDS}) {
        SCOPED_TRACE(static_cast<int>(code));
        FakeClock clock;
        LoggerModel logger({.serialNumber = kSerial, .records = 70}, clock.clock());
        // A payload other than the confirmation is refused and the 70 records stay.
        expectResponse(ask(logger, code, {0x00, 0x00}), code, 0, 21);
        EXPECT_EQ(logger.recordCount(), 70);

        expectResponse(ask(logger, code, confirmation()), code, 1, 21);
        EXPECT_EQ(logger.recordCount(), 0);
        const auto sample = ask(logger, protocol::READ_CURRENT_SAMPLE);
        // With the default 8-byte record at byte 20, the two memory counters follow at 28 and 30;
        // both read zero after the erase.
        EXPECT_EQ(readU16(&sample[28]), 0);
        EXPECT_EQ(readU16(&sample[30]), 0);
        const auto params = ask(logger, protocol::READ_RECORD_PARAMS);
        // Byte 124 of the record-params response holds the record count.
        EXPECT_EQ(readU32(&params[124]), 0u);
        // With no records left there is no package 1, so it is refused at the 26-byte length.
        expectResponse(ask(logger, protocol::UPLOAD_RECORD_PACKAGE, {1, 0}),
                       protocol::UPLOAD_RECORD_PACKAGE, 0, 26);
    }
}

struct PackageCase {
    const char* name;
    int format;
    int records;
    std::vector<int> counts;  ///< records per package, in order
};

// Lets the test framework print the case name in failure messages instead of the raw bytes of the
// struct.
void PrintTo(const PackageCase& c, std::ostream* os) {
    *os << c.name;
}

class PackageCutting : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageCutting, CutsAt512BytesWithRisingStamps) {
    const PackageCase& c = GetParam();
    FakeClock clock;
    LoggerModel logger({.serialNumber = kSerial, .records = c.records, .recordFormat = c.format},
                       clock.clock());
    // 8 or 16 bytes depending on format, as the response lengths in this file show.
    const int size = protocol::recordSize(c.format);
    const int packages = static_cast<int>(c.counts.size());

    // The host plans (first - second) + 1 package requests from the current sample.
    const auto sample = ask(logger, protocol::READ_CURRENT_SAMPLE);
    // The two counters follow the record in the current sample, at 20 + size and 22 + size; the
    // first equals the record count.
    const int first = readU16(&sample[20 + size]);
    const int second = readU16(&sample[22 + size]);
    EXPECT_EQ(first, c.records);
    // The host plans first − second + 1 requests; with no records, first and second must both be 0
    // so the plan is still one request, and for Format5's four packages second must be 97.
    EXPECT_EQ(first - second + 1, std::max(packages, 1));

    std::vector<std::time_t> stamps;
    for (int n = 1; n <= packages; ++n) {
        SCOPED_TRACE(n);
        const auto frame = ask(logger, protocol::UPLOAD_RECORD_PACKAGE,
                               {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
        const int count = c.counts[n - 1];
        // 22 bytes come before the records and 5 after them: for Format2's second package, 27 + 36
        // × 8 = 315.
        expectResponse(frame, protocol::UPLOAD_RECORD_PACKAGE, 1, 27 + count * size);
        // Byte 16 is the format, 17 the total package count, 19 the package number, 21 the count
        // of records in this package.
        EXPECT_EQ(frame[16], c.format);
        EXPECT_EQ(readU16(&frame[17]), packages);
        EXPECT_EQ(readU16(&frame[19]), n);
        EXPECT_EQ(frame[21], count);
        // 512 bytes hold 64 records of 8 bytes or 32 of 16 bytes.
        EXPECT_LE(count * size, 512);
        for (int i = 0; i < count; ++i) {
            const auto record = protocol::decodeSampleRecord(
                std::span(frame).subspan(22 + i * size, size), c.format);
            // Stamps are gathered across packages in request order, so the checks below span
            // package boundaries too.
            stamps.push_back(platform::stampToLocalTime(record.stamp));
        }
    }
    ASSERT_EQ(static_cast<int>(stamps.size()), c.records);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        // Consecutive records, also across a package boundary, are exactly one default log
        // interval apart and rising.
        EXPECT_EQ(stamps[i] - stamps[i - 1], static_cast<std::time_t>(kDefaultLogInterval)) << i;
    }
    if (!stamps.empty()) {
        // The newest record carries the clock's current time, so older ones lie that many
        // intervals before it.
        EXPECT_EQ(stamps.back(), *clock.now) << "the newest record is now";
    }
    // The package after the last is refused; for Empty that is package 1.
    const auto beyond =
        ask(logger, protocol::UPLOAD_RECORD_PACKAGE, {static_cast<std::uint8_t>(packages + 1), 0});
    expectResponse(beyond, protocol::UPLOAD_RECORD_PACKAGE, 0, 26);
}

// OneOver: 65 records of 8 bytes cut to 64 and 1; Format5: 100 records of 16 bytes cut to 32, 32,
// 32 and 4.
INSTANTIATE_TEST_SUITE_P(Formats, PackageCutting,
                         ::testing::Values(PackageCase{"Empty", 2, 0, {}},
                                           PackageCase{"OneRecord", 2, 1, {1}},
                                           PackageCase{"ExactlyOnePackage", 1, 64, {64}},
                                           PackageCase{"OneOver", 1, 65, {64, 1}},
                                           PackageCase{"Format2", 2, 100, {64, 36}},
                                           PackageCase{"Format5", 5, 100, {32, 32, 32, 4}},
                                           PackageCase{"Format3Full", 3, 64, {32, 32}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerModel, RecordsPerPackageSetsTheCut) {
    FakeClock clock;
    // 69 records of format 4 in packages of 32: 32, 32 and 5, announced as three packages.
    LoggerModel logger(
        {.serialNumber = kSerial, .records = 69, .recordFormat = 4, .recordsPerPackage = 32},
        clock.clock());
    // 69 records at 32 per package: 32 + 32 + 5, three packages.
    EXPECT_EQ(logger.packageCount(), 3);
    const int counts[] = {32, 32, 5};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const auto frame =
            ask(logger, protocol::UPLOAD_RECORD_PACKAGE, {static_cast<std::uint8_t>(n), 0});
        // 16-byte records: 27 + 32 × 16 = 539 for the full packages, 27 + 5 × 16 = 107 for the
        // last.
        expectResponse(frame, protocol::UPLOAD_RECORD_PACKAGE, 1, 27 + counts[n - 1] * 16);
        EXPECT_EQ(readU16(&frame[17]), 3);
    }
    const auto counters = logger.memoryCounters();
    // The counters give the same plan of three requests the host would make from a current sample.
    EXPECT_EQ(counters[0] - counters[1] + 1, 3);
}

TEST(LoggerModel, RecordsAreCutToCapacity) {
    FakeClock clock;
    // 500 records against a capacity of 300 leave 300 in memory.
    LoggerModel logger({.serialNumber = kSerial, .records = 500, .capacity = 300}, clock.clock());
    const auto frame = ask(logger, protocol::READ_RECORD_PARAMS);
    // Byte 120 carries the capacity and byte 124 the record count.
    EXPECT_EQ(readU32(&frame[120]), 300u);
    EXPECT_EQ(readU32(&frame[124]), 300u);
}

TEST(LoggerModel, KeepsWrittenSettings) {
    FakeClock clock;
    LoggerModel logger({.serialNumber = kSerial, .records = 42, .capacity = 8000, .name = "Cold"},
                       clock.clock());
    auto frame = ask(logger, protocol::READ_RECORD_PARAMS);
    auto initial =
        protocol::decodeRecordParams(std::span(frame).subspan<16, protocol::kRecordParamsSize>());
    // The configured name comes back as UTF-16 text.
    EXPECT_EQ(initial.name, u"Cold");
    EXPECT_EQ(initial.logInterval, kDefaultLogInterval);

    protocol::RecordParams params;
    // A name with non-ASCII characters, converted from UTF-8, checks that the name field is kept
    // as written.
    params.name = protocol::utf8ToUtf16("冷库 Room 7");
    params.temperatureUnit = 1;
    params.startMode = 2;
    params.stopMode = 1;
    params.uploadMode = 1;
    params.alarmSwitch = 1;
    params.printSwitch = 1;
    params.refreshInterval = 30;
    params.logInterval = 600;
    params.startParameter = 8301705;
    params.channels[0] = {300, -125, 5};
    // Extreme values such as -32768 check that the block is kept byte for byte.
    params.channels[3] = {-1, -32768, -7};
    std::vector<std::uint8_t> block(protocol::kRecordParamsSize);
    protocol::encodeRecordParams(params,
                                 std::span<std::uint8_t, protocol::kRecordParamsSize>(block));
    expectResponse(ask(logger, protocol::WRITE_RECORD_PARAMS, block), protocol::WRITE_RECORD_PARAMS,
                   1, 21);
    frame = ask(logger, protocol::READ_RECORD_PARAMS);
    // The written block comes back unchanged from byte 16.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), frame.begin() + 16)) << "block as written";
    // Capacity and record count after the block stay the logger's own, untouched by the write.
    EXPECT_EQ(readU32(&frame[120]), 8000u);
    EXPECT_EQ(readU32(&frame[124]), 42u);

    // Any bytes are kept, not only what the codec would write.
    std::vector<std::uint8_t> wireless(protocol::kWirelessParamsSize);
    // Fills 7, 8, 9 and onward, wrapping past 255 in the byte type, so each position is easy to
    // tell apart.
    std::iota(wireless.begin(), wireless.end(), std::uint8_t{7});
    expectResponse(ask(logger, protocol::WRITE_WIRELESS_PARAMS, wireless),
                   protocol::WRITE_WIRELESS_PARAMS, 1, 21);
    frame = ask(logger, protocol::READ_WIRELESS_PARAMS);
    EXPECT_TRUE(std::equal(wireless.begin(), wireless.end(), frame.begin() + 16));
    frame = ask(logger, protocol::READ_RECORD_PARAMS);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), frame.begin() + 16))
        << "wireless write leaves record settings alone";
}

TEST(LoggerModel, WirelessDefaultsNameTheServer) {
    FakeClock clock;
    // Server address and port are given as text and must come back as text in the wireless block.
    LoggerModel logger({.serialNumber = kSerial, .serverAddress = "10.1.2.3", .serverPort = "9000"},
                       clock.clock());
    const auto frame = ask(logger, protocol::READ_WIRELESS_PARAMS);
    const auto w = protocol::decodeWirelessParams(
        std::span(frame).subspan<16, protocol::kWirelessParamsSize>());
    EXPECT_EQ(w.serverAddress, "10.1.2.3");
    EXPECT_EQ(w.serverPort, "9000");
}

TEST(LoggerModel, SyncTimeSetsTheClockOfNewSamples) {
    FakeClock clock;
    LoggerModel logger(
        {.serialNumber = kSerial, .values = std::array<std::int32_t, 4>{-233, 600, 0, 0}},
        clock.clock());
    std::tm synced{};
    synced.tm_year = 2016 - 1900;
    // tm_mon counts from 0, so 9 is October, the 10 in the expected PackedTime.
    synced.tm_mon = 9;
    synced.tm_mday = 12;
    synced.tm_hour = 8;
    synced.tm_min = 38;
    synced.tm_sec = 5;
    const auto clockBytes = protocol::encodeClock(synced);
    expectResponse(ask(logger, protocol::SYNC_TIME, {clockBytes.begin(), clockBytes.end()}),
                   protocol::SYNC_TIME, 1, 21);

    *clock.now += 75;  // the host clock runs on; the logger's clock runs with it
    // Synced to 08:38:05, then 75 seconds later the sample reads 08:39:20: the logger keeps the
    // offset between the synced time and the host clock.
    const auto frame = ask(logger, protocol::READ_CURRENT_SAMPLE);
    // With the default format the current sample holds one 8-byte record at byte 20.
    const auto record = protocol::decodeSampleRecord(std::span(frame).subspan(20, 8), 2);
    EXPECT_EQ(protocol::unpackTime(record.stamp), (protocol::PackedTime{2016, 10, 12, 8, 39, 20}));
    // Values set in the configuration come back exactly, with no drift.
    EXPECT_EQ(record.values, (std::array<std::int32_t, 4>{-233, 600, 0, 0}));
}

TEST(LoggerModel, CurrentSampleCarriesStateAndValues) {
    FakeClock clock;
    LoggerModel logger({.serialNumber = kSerial,
                        .records = 0,
                        .recordFormat = 4,
                        .workState = 2,
                        .battery = 4,
                        .power = 1,
                        .values = std::array<std::int32_t, 4>{-12, 345, 100000, -70000}},
                       clock.clock());
    const auto frame = ask(logger, protocol::READ_CURRENT_SAMPLE);
    expectResponse(frame, protocol::READ_CURRENT_SAMPLE, 1, 45);
    // Bytes 16 to 19 carry work state, battery, power and record format, in that order.
    EXPECT_EQ(frame[16], 2);
    EXPECT_EQ(frame[17], 4);
    EXPECT_EQ(frame[18], 1);
    EXPECT_EQ(frame[19], 4);
    // The 16-byte record of format 4 carries values past the 16-bit range, such as 100000 and
    // -70000, unchanged.
    const auto record = protocol::decodeSampleRecord(std::span(frame).subspan(20, 16), 4);
    EXPECT_EQ(record.values, (std::array<std::int32_t, 4>{-12, 345, 100000, -70000}));
    EXPECT_EQ(platform::stampToLocalTime(record.stamp), *clock.now);
}

TEST(LoggerModel, DriftStaysNearRoomValues) {
    FakeClock clock;
    // No values are set, so the default drifting readings are used.
    LoggerModel logger({.serialNumber = kSerial}, clock.clock());
    std::set<std::int32_t> seen;
    for (int i = 0; i < 40; ++i) {
        const auto frame = ask(logger, protocol::READ_CURRENT_SAMPLE);
        const auto record = protocol::decodeSampleRecord(std::span(frame).subspan(20, 8), 2);
        // Over 40 samples, channel 1 stays within 235 ± 10 and channel 2 within 600 ± 30.
        EXPECT_NEAR(record.values[0], 235, 10);
        EXPECT_NEAR(record.values[1], 600, 30);
        seen.insert(record.values[0]);
    }
    EXPECT_GT(seen.size(), 1u) << "the reading moves";
}

// --drift-to: channel 1 of the current sample walks to the target and stays; the other channels
// and the record memory keep their usual values.
struct DriftCase {
    const char* name;
    // nullopt leaves the default drifting readings as the starting point.
    std::optional<std::array<std::int32_t, 4>> values;
    std::int32_t target;
    std::vector<std::int32_t> channel1;  ///< expected over the first current samples
};

class DriftTo : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftTo, WalksChannelOneToTheTargetAndStays) {
    const DriftCase& c = GetParam();
    FakeClock clock;
    LoggerModel logger(
        {.serialNumber = kSerial, .records = 3, .values = c.values, .driftTo = c.target},
        clock.clock());
    // A twin without driftTo on the same clock gives the usual readings to compare against.
    LoggerModel plain({.serialNumber = kSerial, .records = 3, .values = c.values}, clock.clock());
    for (std::size_t i = 0; i < c.channel1.size(); ++i) {
        const auto frame = ask(logger, protocol::READ_CURRENT_SAMPLE);
        const auto usual = ask(plain, protocol::READ_CURRENT_SAMPLE);
        const auto record = protocol::decodeSampleRecord(std::span(frame).subspan(20, 8), 2);
        const auto base = protocol::decodeSampleRecord(std::span(usual).subspan(20, 8), 2);
        EXPECT_EQ(record.values[0], c.channel1[i]) << "sample " << i;
        // Only channel 1 is steered; channel 2 must match the twin sample by sample.
        EXPECT_EQ(record.values[1], base.values[1]) << "sample " << i;
    }
    ASSERT_EQ(logger.memory().size(), plain.memory().size());
    // Records in memory match the twin's, so driftTo reaches only the current sample.
    for (std::size_t i = 0; i < logger.memory().size(); ++i)
        EXPECT_EQ(logger.memory()[i].values, plain.memory()[i].values) << "record " << i;
}

// Channel 1 moves 10 per sample toward the target and takes a short last step: 255 to 262, and 5,
// -5, -15, then -20; with no values set the expected walk starts at 235 and rises by 11 per
// sample.
INSTANTIATE_TEST_SUITE_P(LoggerModel, DriftTo,
                         ::testing::Values(DriftCase{"RisesPastAHighLimit",
                                                     std::array<std::int32_t, 4>{235, 600, 0, 0},
                                                     262,
                                                     {235, 245, 255, 262, 262}},
                                           DriftCase{"FallsBelowZero",
                                                     std::array<std::int32_t, 4>{5, 600, 0, 0},
                                                     -20,
                                                     {5, -5, -15, -20, -20}},
                                           DriftCase{"TargetAtTheStartStays",
                                                     std::array<std::int32_t, 4>{120, 600, 0, 0},
                                                     120,
                                                     {120, 120, 120}},
                                           DriftCase{"StartsFromTheGentleDrift",
                                                     std::nullopt,
                                                     300,
                                                     {235, 246, 257, 268, 279, 290}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Accepted values are kept as given, negatives included; 40000 is refused as out of the sample
// range.
TEST(LoggerOptions, DriftToTakesTenthsInTheSampleRange) {
    const struct {
        const char* name;
        std::string value;
        bool accepted;
    } cases[] = {{"positive", "450", true},
                 {"negative", "-120", true},
                 {"above sixteen bits", "40000", false},
                 {"not a number", "hot", false}};
    for (const auto& c : cases) {
        Config config;
        const std::string error = parseCommandLine(
            {"tcp", "--connect", "127.0.0.1:7788", "--sn", kSerial, "--drift-to", c.value}, config);
        EXPECT_EQ(error.empty(), c.accepted) << c.name << ": " << error;
        if (c.accepted) {
            EXPECT_EQ(config.logger.driftTo, std::stoi(c.value)) << c.name;
        }
    }
}

// silentAfter is -1 and perPackage 0 when not given; silentAfter 0 is accepted but negative counts
// are not, checksum positions start at 1, and records per package must lie from 1 to 255.
TEST(LoggerOptions, CountedFaultsAndPackageSize) {
    const struct {
        const char* name;
        std::vector<std::string> extra;
        bool accepted;
        int silentAfter;
        std::set<int> badAt;
        int perPackage;
    } cases[] = {
        {"defaults", {}, true, -1, {}, 0},
        {"silent after three", {"--silent-after", "3"}, true, 3, {}, 0},
        {"silent at once", {"--silent-after", "0"}, true, 0, {}, 0},
        {"silent after a negative count", {"--silent-after", "-1"}, false, -1, {}, 0},
        {"bad checksum on two responses", {"--bad-checksum-at", "2,5"}, true, -1, {2, 5}, 0},
        {"bad checksum on response zero", {"--bad-checksum-at", "0"}, false, -1, {}, 0},
        {"thirty-two per package", {"--records-per-package", "32"}, true, -1, {}, 32},
        {"more than a count byte holds", {"--records-per-package", "256"}, false, -1, {}, 0},
        {"no records per package", {"--records-per-package", "0"}, false, -1, {}, 0},
    };
    for (const auto& c : cases) {
        Config config;
        // The serial transport takes --link where tcp takes --connect.
        std::vector<std::string> args{"serial", "--link", "/tmp/x", "--sn", kSerial};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string error = parseCommandLine(args, config);
        EXPECT_EQ(error.empty(), c.accepted) << c.name << ": " << error;
        if (!c.accepted)
            continue;
        EXPECT_EQ(config.faults.silentAfter, c.silentAfter) << c.name;
        EXPECT_EQ(config.faults.badChecksumAt, c.badAt) << c.name;
        EXPECT_EQ(config.logger.recordsPerPackage, c.perPackage) << c.name;
    }
}

// A hex serial needs exactly 20 hex digits for ten bytes; the bytes may include zeros and non-text
// values, which the s literal keeps in the expected string.
TEST(LoggerOptions, SerialNumberAsTextOrAnyTenBytes) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string value;
        bool accepted;
        std::string serial;
    } cases[] = {
        {"ten characters", "SV00000042", true, "SV00000042"},
        {"nine characters", "SV0000004", false, ""},
        {"bytes that are no text", "hex:4142FE00585900000000", true, "AB\xFE\0XY\0\0\0\0"s},
        {"nine bytes", "hex:4142FE005859000000", false, ""},
        {"odd digit count", "hex:4142FE0058590000000", false, ""},
        {"not hex", "hex:4142FE0058590000000G", false, ""},
    };
    for (const auto& c : cases) {
        Config config;
        const std::string error =
            parseCommandLine({"serial", "--link", "/tmp/x", "--sn", c.value}, config);
        EXPECT_EQ(error.empty(), c.accepted) << c.name << ": " << error;
        if (c.accepted) {
            // One --sn gives exactly one serial number in the configuration.
            ASSERT_EQ(config.serialNumbers.size(), 1u) << c.name;
            EXPECT_EQ(config.serialNumbers[0], c.serial) << c.name;
        }
    }
}

}  // namespace
}  // namespace loggersim
