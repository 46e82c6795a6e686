// The real-time journal: Stop writes the run's file byte for byte, and a run killed midway is
// recovered at the next start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "sorvane/loaded_log.h"
#include "sorvane/realtime_journal.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

Bytes record2(std::uint32_t stamp, std::int32_t t, std::int32_t h) {
    Bytes b(8);
    protocol::encodeSampleRecord({stamp, {t, h, 0, 0}}, 2, b);
    return b;
}

const JournalHeader kHeader{"AB12345678", 1, 2, false, "天津冷库"};

TEST(Journal, StopWritesTheRunsFileByteForByte) {
    TempDir dir;
    const std::string journalPath = dir.file("state/realtime.journal");
    RealTimeJournal journal;
    // The header is filled in as the responses arrive.
    ASSERT_TRUE(journal.begin(journalPath, JournalHeader{}));
    Bytes expected = {0x12};  // type 1, format 2, Celsius
    const auto name = encodeNameField("天津冷库");
    expected.insert(expected.end(), name.begin(), name.end());
    for (int i = 0; i < 100; ++i) {
        const Bytes r = record2(0x42C936C5u + i, 200 + i, 500);
        if (i == 0) {
            ASSERT_TRUE(journal.setHeader(kHeader));
        }
        ASSERT_TRUE(journal.append(r));
        expected.insert(expected.end(), r.begin(), r.end());
    }
    const std::string files = dir.file("Files");
    const auto path = journal.finish(files, localTime(2016, 5, 21, 14, 3, 9));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, files + "/AB12345678/AB12345678_20160521_140309.lls");
    const Bytes written = readAll(*path);
    EXPECT_EQ(written.size(), 33u + 800u);
    EXPECT_EQ(written, expected);
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    EXPECT_FALSE(journal.active());

    LoadedLog log;
    log.OpenFile(*path, 0);
    EXPECT_EQ(log.loggerName, "天津冷库");
    EXPECT_EQ(log.sampleCount(), 100u);
}

TEST(Journal, StopBeforeAnySampleWritesTheHeaderOnly) {
    TempDir dir;
    RealTimeJournal journal;
    ASSERT_TRUE(journal.begin(dir.file("j"), kHeader));
    const auto path = journal.finish(dir.file("Files"), localTime(2020, 1, 2, 3, 4, 5));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(readAll(*path).size(), 33u);
}

TEST(Journal, UnsafeSerialNumbersStayInsideFiles) {
    TempDir dir;
    const std::string files = dir.file("Files");
    const std::string p = llsPathFor(files, "../../etc", localTime(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(p.rfind(files + "/", 0), 0u);
    EXPECT_EQ(std::filesystem::path(p).parent_path().parent_path().string(), files);
}

TEST(Journal, AKilledRunIsRecoveredAtTheNextStart) {
    TempDir dir;
    const std::string journalPath = dir.file("realtime.journal");
    const std::string files = dir.file("Files");
    // The last sample: 2016-11-04 19:27:09.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RealTimeJournal journal;
        if (!journal.begin(journalPath, kHeader))
            ::_exit(2);
        for (int i = 0; i < 5; ++i)
            journal.append(record2(0x42C936C5u + i, 210 + i, 550));
        // Killed in the middle of writing the sixth record.
        const Bytes torn = record2(0x42C936C5u + 5, 999, 999);
        if (::write(::open(journalPath.c_str(), O_WRONLY | O_APPEND), torn.data(), 3) != 3)
            ::_exit(4);
        ::raise(SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto recovered = recoverJournal(journalPath, files);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(*recovered, files + "/AB12345678/AB12345678_20161104_192709.lls");
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    const Bytes bytes = readAll(*recovered);
    EXPECT_EQ(bytes.size(), 33u + 5 * 8);

    LoadedLog log;
    EXPECT_EQ(log.OpenFile(*recovered, 0).status, OpenStatus::Loaded);
    EXPECT_EQ(log.loggerName, "天津冷库");
    EXPECT_EQ(log.loggerType, 1);
    ASSERT_EQ(log.sampleCount(), 5u);
    EXPECT_FLOAT_EQ(log.value(4, Series::CH1), 21.4f);

    // Nothing left to recover, and a stranger's file is not taken for a journal.
    EXPECT_FALSE(recoverJournal(journalPath, files).has_value());
    const std::string other = dir.write("other", text("not a journal at all, just some text here"));
    EXPECT_FALSE(recoverJournal(other, files).has_value());
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(Journal, RecoveryNeverOverwritesALog) {
    TempDir dir;
    const std::string files = dir.file("Files");
    std::string first;
    for (int run = 0; run < 2; ++run) {
        {
            // Left without Stop, as a killed run leaves it.
            RealTimeJournal journal;
            ASSERT_TRUE(journal.begin(dir.file("j"), kHeader));
            journal.append(record2(0x42C936C5u, 200 + run, 500));
        }
        const auto path = recoverJournal(dir.file("j"), files);
        ASSERT_TRUE(path.has_value());
        if (run == 0) {
            first = *path;
        } else {
            EXPECT_EQ(*path, first.substr(0, first.size() - 4) + "_2.lls");
        }
    }
    EXPECT_EQ(readAll(first)[33 + 4], 200);
}

TEST(RealTime, PeriodIsClampedToOneSecondUpToOneDay) {
    const struct {
        const char* text;
        int ms;
    } cases[] = {{"10", 10000}, {" 5s", 5000}, {"0", 1000},         {"", 1000},
                 {"abc", 1000}, {"-3", 1000},  {"86400", 86400000}, {"999999999999", 86400000},
                 {"+2", 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(realTimePeriodMs(c.text), c.ms);
    }
}

TEST(RealTime, RecordBufferLimit) {
    // 655,360 records of 16 bytes or 1,310,720 of 8 bytes fill the buffer exactly.
    EXPECT_TRUE(recordBufferHasRoom(655359ull * 16, 4));
    EXPECT_FALSE(recordBufferHasRoom(655360ull * 16, 4));
    EXPECT_TRUE(recordBufferHasRoom(1310719ull * 8, 2));
    EXPECT_FALSE(recordBufferHasRoom(1310720ull * 8, 2));
}

}  // namespace
