// The server's sample observer: a reading an engine decoded is evaluated on the engine's thread,
// and its alarm e-mail rows reach the database through the observer's own store thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../core/test_support.h"
#include "database.h"
#include "platform/clock.h"
#include "platform/local_time.h"
#include "protocol/samples.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_record.h"
#include "quenwick/server_app.h"
#include "test_support.h"

namespace quenwick {
namespace {

using protocol_test::Bytes;

constexpr std::uint32_t kStamp = 0x42C936C5;  // 2016-11-04 19:27:05

// One reading for serial: the given channel-1 value goes at byte offset 4 of the record and zero
// at offset 6, wrapped in a response the decoder accepts.
Bytes readingFrame(const std::string& serial, std::int16_t channel1) {
    Bytes record = protocol_test::rawRecord(8, kStamp, 0);
    protocol_test::putU16(record, 4, static_cast<std::uint16_t>(channel1));
    protocol_test::putU16(record, 6, 0);
    return protocol_test::makeResponse(
        0xC2, 1, protocol_test::currentSamplePayload(2, record, 0, 0), serial);
}

class AlarmObserverTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        app.database = settings;
        DbConnection prepare;
        ASSERT_TRUE(PrepareSchema(app, prepare));
        run("insert into `to_logger_info` (`log_sn`,`log_name`) values ('" + sn + "','Cold room')");
        const std::string logId = scalar("select `log_id` from `to_logger_info`").value_or("0");
        run("insert into `to_area` (`area_name`,`area_group`) values ('Cold','" + logId + "')");
        run("insert into `to_admin` (`a_name`,`a_email`,`a_group`) values "
            "('Ann','ann@example.org',(select max(`area_id`) from `to_area`))");
        std::snprintf(record.serialNumber, sizeof record.serialNumber, "%s", sn.c_str());
        // Channel 1 alarms outside 100 to 300; channel 2's wide limits keep its zero reading
        // normal.
        record.channels[0].highLimit = 300;
        record.channels[0].lowLimit = 100;
        record.channels[1].highLimit = 1000;
        record.channels[1].lowLimit = -1000;
    }

    // Counts log lines equal to text as a whole, so a repeated alarm line would show as 2.
    int count(const std::string& text) {
        int n = 0;
        for (int i = 0; i < app.log.entryCount(); ++i)
            n += app.log.entryAt(i)->text == text ? 1 : 0;
        return n;
    }
    bool settled(AlarmObserver& observer) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 5 ms for at most 10 seconds; false means rows were still pending.
        while (observer.pending() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return observer.pending() == 0;
    }

    coretest::TempDir home;  // the observer's journal stays private to this test
    platform::ManualClock clock;
    // A private home folder keeps the observer's journal apart from other tests.
    ServerApp app{AppPaths::forDirectory(home.path(), ""), clock};
    std::string sn = "OBSERVER01";
    LoggerRecord record;
};

TEST_F(AlarmObserverTest, AReadingInAlarmIsEvaluatedAndItsRowStoredByTheObserversThread) {
    AlarmObserver observer(app);
    observer.start();
    // As an engine does: decode, then hand a copy of the reading to the observer.
    auto observe = [&](std::int16_t channel1) {
        // Decoding fills record, including its format, channels and first sample, as an engine
        // would before observing.
        decodeServerResponse(readingFrame(sn, channel1), record, platform::stampToLocalTime);
        std::tm local{};
        ASSERT_TRUE(toLocalTime(record.sampleBuffer[0].time, local));
        // The returned bits are stored back in record, so the next call is judged against this
        // reading's state.
        record.alarmBits =
            observer.observe(local, sn, u"", record.recordFormat, record.sampleBuffer[0].values,
                             record.channels, record.alarmBits, nullptr);
    };
    observe(350);
    // 2 is channel 1 high, channel 2 normal.
    EXPECT_EQ(record.alarmBits, 2) << "channel 1 high";
    EXPECT_TRUE(app.alarmActive.load());
    EXPECT_EQ(count("Device [" + sn + "] Sensor Alarm"), 1);
    ASSERT_TRUE(settled(observer));
    // The logger name passed is empty, so the subject uses Device [serial].
    EXPECT_EQ(scalar("select `alarm_description` from `to_alarm_email`"),
              "Quenwick Device [" + sn + "] Sensor Alarm");
    EXPECT_EQ(scalar("select `alarm_receiver_email` from `to_alarm_email`"), "ann@example.org\r\n");

    // Still high: the state is known, no second row.
    observe(360);
    ASSERT_TRUE(settled(observer));
    EXPECT_EQ(count("Device [" + sn + "] Sensor Alarm"), 1);
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email`"), "1");
}

}  // namespace
}  // namespace quenwick
