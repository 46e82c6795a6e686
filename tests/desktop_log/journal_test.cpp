// The real-time journal: what is on disk is always a whole prefix of the run, a run killed
// midway is recovered at the next start byte for byte, a journal without samples is no log, a
// journal that holds an unsaved run is never emptied, and a live run's journal is left to its
// run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "file_size_limit.h"
#include "sorvane/loaded_log.h"
#include "sorvane/realtime_journal.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

Bytes record2(std::uint32_t stamp, std::int32_t t, std::int32_t h) {
    Bytes b(8);
    protocol::encodeSampleRecord({stamp, {t, h, 0, 0}}, 2, b);
    return b;
}

const JournalHeader kHeader{"AB12345678", 1, 2, false, "天津冷库"};

std::string journalOf(const TempDir& dir) {
    return dir.file("realtime.journal");
}

// The samples of a run, as a killed run leaves them: the journal is not discarded.
void leaveJournal(const std::string& path, const JournalHeader& header,
                  const std::vector<Bytes>& records) {
    RealTimeJournal journal;
    ASSERT_TRUE(journal.begin(path, header));
    for (const Bytes& r : records)
        ASSERT_TRUE(journal.append(r));
    ASSERT_TRUE(journal.flush());
}

TEST(Journal, RecoveryWritesTheRunsFileByteForByte) {
    TempDir dir;
    const std::string journalPath = dir.file("state/realtime.journal");
    Bytes expected = {0x12};  // type 1, format 2, Celsius
    const auto name = encodeNameField("天津冷库");
    expected.insert(expected.end(), name.begin(), name.end());
    {
        RealTimeJournal journal;
        // The header is filled in as the responses arrive.
        ASSERT_TRUE(journal.begin(journalPath, JournalHeader{}));
        for (int i = 0; i < 100; ++i) {
            const Bytes r = record2(0x42C936C5u + i, 200 + i, 500);
            if (i == 0)
                journal.setHeader(kHeader);
            ASSERT_TRUE(journal.append(r));
            expected.insert(expected.end(), r.begin(), r.end());
        }
        ASSERT_TRUE(journal.flush());
        EXPECT_EQ(journal.writeError(), 0);
        EXPECT_EQ(readAll(journalPath).size(), 40u + 33u + 800u);
    }
    const auto path = recoverJournal(journalPath, dir.path());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(std::filesystem::path(*path).parent_path().string(), dir.file("Files/AB12345678"));
    const Bytes written = readAll(*path);
    EXPECT_EQ(written.size(), 33u + 800u);
    EXPECT_EQ(written, expected);
    EXPECT_FALSE(std::filesystem::exists(journalPath));

    LoadedLog log;
    log.OpenFile(*path, 0);
    EXPECT_EQ(log.loggerName, "天津冷库");
    EXPECT_EQ(log.sampleCount(), 100u);
}

// A run killed before its first sample holds no log; its header may still name the file that
// was shown before the run, which must not become a folder.
TEST(Journal, AJournalWithoutASampleIsRemovedNotRecovered) {
    const struct {
        const char* name;
        JournalHeader header;
        std::size_t tornBytes;  ///< of a first record cut by the kill
    } cases[] = {
        {"header of the file shown before",
         {"AB12345678_20160101_000000.lls", 1, 2, false, "x"},
         0},
        {"empty header", {}, 0},
        {"first record torn", kHeader, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string journalPath = journalOf(dir);
        leaveJournal(journalPath, c.header, {});
        if (c.tornBytes > 0) {
            const Bytes torn = record2(0x42C936C5u, 1, 2);
            const int fd = ::open(journalPath.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(::write(fd, torn.data(), c.tornBytes), static_cast<ssize_t>(c.tornBytes));
            ::close(fd);
        }
        EXPECT_FALSE(recoverJournal(journalPath, dir.path()).has_value());
        EXPECT_FALSE(std::filesystem::exists(journalPath));
        EXPECT_FALSE(std::filesystem::exists(dir.file("Files")));
    }
}

// The name is the logger's own stamp: converting it to calendar time first would turn
// 2016-02-30 into 2016-03-01, or move a time in the spring-forward gap by an hour.
TEST(Journal, RecoveryNamesTheFileByTheStampAsItReads) {
    const struct {
        const char* name;
        protocol::PackedTime last;
        const char* fileName;
    } cases[] = {
        {"ordinary", {2016, 11, 4, 19, 27, 9}, "AB12345678_20161104_192709.lls"},
        {"a day February lacks", {2016, 2, 30, 23, 59, 59}, "AB12345678_20160230_235959.lls"},
        {"a minute past 59", {2020, 1, 1, 0, 61, 0}, "AB12345678_20200101_006100.lls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string journalPath = journalOf(dir);
        leaveJournal(journalPath, kHeader,
                     {record2(0x42C936C5u, 1, 2), record2(protocol::packTime(c.last), 3, 4)});
        const auto path = recoverJournal(journalPath, dir.path());
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, dir.file("Files/AB12345678/") + c.fileName);
    }
}

// Begin never empties a journal that holds samples (a run whose file could not be written, or
// one that start-up recovery could not write out); one that holds none is reused.
TEST(Journal, BeginNeverEmptiesAnUnsavedRun) {
    TempDir dir;
    const std::string journalPath = journalOf(dir);
    leaveJournal(journalPath, kHeader, {record2(0x42C936C5u, 1, 2)});
    const Bytes before = readAll(journalPath);
    RealTimeJournal next;
    EXPECT_FALSE(next.begin(journalPath, kHeader));
    EXPECT_EQ(next.beginFailure(), RealTimeJournal::BeginFailure::HoldsUnsaved);
    EXPECT_FALSE(next.active());
    EXPECT_EQ(readAll(journalPath), before);

    // Once recovered, the journal is free for the next run.
    ASSERT_TRUE(recoverJournal(journalPath, dir.path()).has_value());
    leaveJournal(journalPath, kHeader, {});
    EXPECT_TRUE(next.begin(journalPath, kHeader));
    next.discard();
    EXPECT_FALSE(std::filesystem::exists(journalPath));
}

// A full disk: the failure is reported once, and the journal keeps a whole prefix of the run
// (never records under a header they do not match) that recovery turns into a log.
TEST(Journal, AFailedWriteIsReportedOnceAndLeavesAWholePrefix) {
    TempDir dir;
    const std::string journalPath = journalOf(dir);
    std::vector<int> reported;
    {
        RealTimeJournal journal;
        journal.setFailureHandler([&](int error) { reported.push_back(error); });
        ASSERT_TRUE(journal.begin(journalPath, kHeader));
        {
            // Room for the journal's prefix, the header and two records and a half.
            desktoptest::FileSizeLimit limit(40 + 33 + 2 * 8 + 4);
            ASSERT_TRUE(limit.active());
            EXPECT_TRUE(journal.append(record2(0x42C936C5u, 1, 2)));
            EXPECT_TRUE(journal.append(record2(0x42C936C6u, 3, 4)));
            EXPECT_TRUE(journal.append(record2(0x42C936C7u, 5, 6)));
            EXPECT_FALSE(journal.append(record2(0x42C936C8u, 7, 8)))
                << "the third sample's failure is known before the fourth is shown";
            // A header rewrite after the failure must not reach the disk either.
            journal.setHeader(JournalHeader{"AB12345678", 1, 4, false, "x"});
            EXPECT_FALSE(journal.flush());
        }
        EXPECT_EQ(journal.writeError(), EFBIG);
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], EFBIG);
    const auto path = recoverJournal(journalPath, dir.path());
    ASSERT_TRUE(path.has_value());
    const Bytes written = readAll(*path);
    ASSERT_EQ(written.size(), 33u + 2 * 8);
    EXPECT_EQ(written[0], 0x12) << "the header the records were written under";
}

TEST(Journal, AKilledRunIsRecoveredAtTheNextStart) {
    TempDir dir;
    const std::string journalPath = dir.file("realtime.journal");
    const std::string files = dir.file("Files");
    // The last sample: 2016-11-04 19:27:09.
    // A fork, not a spawned program: the journal must be written by this code in a process that
    // then dies by SIGKILL in the middle of a record, which no program of ours can be asked to do.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RealTimeJournal journal;
        if (!journal.begin(journalPath, kHeader))
            ::_exit(2);
        for (int i = 0; i < 5; ++i)
            journal.append(record2(0x42C936C5u + i, 210 + i, 550));
        if (!journal.flush())
            ::_exit(5);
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

    const auto recovered = recoverJournal(journalPath, dir.path());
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
    EXPECT_FALSE(recoverJournal(journalPath, dir.path()).has_value());
    const std::string other = dir.write("other", text("not a journal at all, just some text here"));
    EXPECT_FALSE(recoverJournal(other, dir.path()).has_value());
    EXPECT_TRUE(std::filesystem::exists(other));
}

// A second instance on the same home starts while the first records in real time: its start-up
// recovery leaves the live journal alone, and its own run cannot truncate it.
TEST(Journal, ALiveRunsJournalIsNeitherRecoveredNorTakenOver) {
    TempDir dir;
    const std::string journalPath = dir.file("realtime.journal");
    const std::string files = dir.file("Files");
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    // A fork, not a spawned program: the live run must hold the journal's lock in another
    // process while this one tries to recover and take it over.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the parent keeps the stop pipe's write end, so a failing parent ends this too.
        ::close(ready[0]);
        ::close(stop[1]);
        RealTimeJournal journal;
        if (!journal.begin(journalPath, kHeader))
            ::_exit(2);
        for (int i = 0; i < 3; ++i)
            journal.append(record2(0x42C936C5u + i, 210 + i, 550));
        char c = 'r';
        if (!journal.flush() || ::write(ready[1], &c, 1) != 1 || ::read(stop[0], &c, 1) != 0)
            ::_exit(3);
        // Its Stop saved the run: the journal goes.
        journal.discard();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    // Whatever this test returns through, the first instance is told to stop and waited for.
    struct FirstInstance {
        pid_t pid;
        int readyFd;
        int stopFd;
        int status = -1;
        void end() {
            if (stopFd >= 0)
                ::close(stopFd);
            stopFd = -1;
            if (pid > 0)
                ::waitpid(pid, &status, 0);
            pid = -1;
        }
        ~FirstInstance() {
            end();
            ::close(readyFd);
        }
    } first{child, ready[0], stop[1]};
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const auto liveSize = std::filesystem::file_size(journalPath);
    EXPECT_EQ(liveSize, 40u + 33u + 3 * 8);

    EXPECT_FALSE(recoverJournal(journalPath, dir.path()).has_value());
    EXPECT_TRUE(std::filesystem::exists(journalPath));
    EXPECT_FALSE(std::filesystem::exists(files));

    RealTimeJournal second;
    EXPECT_FALSE(second.begin(journalPath, JournalHeader{"CD00000001", 2, 1, false, ""}));
    EXPECT_TRUE(second.heldElsewhere());
    EXPECT_FALSE(second.active());
    second.discard();
    EXPECT_EQ(std::filesystem::file_size(journalPath), liveSize);

    first.end();
    ASSERT_TRUE(WIFEXITED(first.status));
    EXPECT_EQ(WEXITSTATUS(first.status), 0);
    // The run's own Stop removed its journal; nothing is left to recover.
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    EXPECT_FALSE(recoverJournal(journalPath, dir.path()).has_value());
    EXPECT_FALSE(std::filesystem::exists(files));
    // Once that run ended the journal is free for the next one.
    EXPECT_TRUE(second.begin(journalPath, kHeader));
    EXPECT_FALSE(second.heldElsewhere());
    second.discard();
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
        const auto path = recoverJournal(dir.file("j"), dir.path());
        ASSERT_TRUE(path.has_value());
        if (run == 0) {
            first = *path;
        } else {
            EXPECT_EQ(*path, first.substr(0, first.size() - 4) + "_2.lls");
        }
    }
    EXPECT_EQ(readAll(first)[33 + 4], 200);
}

}  // namespace
