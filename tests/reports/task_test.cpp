// Report tasks against the private MariaDB: the task row drives the report, the outcome is
// written back, and the report thread makes its folder and works through the queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/pdf_report.h"
#include "report_test_support.h"

namespace {

using quenwick::PdfTaskOutcome;
using reportstest::ReportDbTest;

// Start of every test period, in Unix seconds.
constexpr std::int64_t kStart = 1700000000;
constexpr const char* kSerial = "QW00000120";
// Claimant for single-server tests; the lease test shows a claim made with 30 being taken over
// once 31 seconds have passed.
const quenwick::Claimant kSelf{"solo", 120};

// Formats a time as the report prints it, in local time with an unpadded hour, so a test can split
// it at the space into the date and time fields of a row.
std::string localStamp(std::int64_t t) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

class PdfTaskTest : public ReportDbTest {
protected:
    // Reports go into this folder under the private home, each named after its task's pdf_id.
    std::string folder() const { return home / "PDF"; }
    std::string reportPath(int id) const { return folder() + "/" + std::to_string(id) + ".pdf"; }

    PdfTaskOutcome processOne() {
        // ProcessOnePdfTask gets a folder that already exists here; the report thread resolves and
        // creates its own.
        std::filesystem::create_directories(folder());
        return quenwick::ProcessOnePdfTask(db, folder(), clock, app->log, kSelf);
    }

    // A missing row and a NULL value both read back as "NULL".
    std::string taskColumn(int id, const char* column) {
        return scalar(std::string("select `") + column +
                      "` from `to_pdf_task` where `pdf_id`=" + std::to_string(id))
            .value_or("NULL");
    }

    // reason:detail of a failed task, as the console reads them
    std::string failure(int id) {
        // value_or turns a task without a failure row into "none".
        return scalar(
                   "select concat(`failure_reason`,':',`failure_detail`) from "
                   "`to_pdf_task_failure` where `pdf_id`=" +
                   std::to_string(id))
            .value_or("none");
    }

    // progress/state/time of a task, as the front end reads them
    std::string outcome(int id) {
        // Example: a finished task reads "100/1/<now>", a failed one "0/2/<now>", an untouched one
        // keeps "5/0/1600000000".
        return taskColumn(id, "pdf_progress") + "/" + taskColumn(id, "pdf_state") + "/" +
               taskColumn(id, "pdf_time");
    }
};

TEST_F(PdfTaskTest, HundredTwentyReadingsOfAFahrenheitLoggerBecomeThreePages) {
    // Temperature unit 1 switches the temperature headings from C to F while %RH stays; the
    // expected cells below are the stored values printed with one decimal.
    addLogger(kSerial, "Freezer 3", 1, {"C", "%RH", "C", "C"});
    addLogger("OTHER00001", "Other", 0, {"C", "C", "C", "C"});
    struct Expected {
        std::int64_t time;
        std::vector<std::optional<double>> values;
    };
    std::vector<Expected> expected;
    // The 123 inserts are committed together.
    run("start transaction");
    for (int i = 0; i < 120; ++i) {
        // Readings are 30 seconds apart, so the last is at kStart + 3570, exactly the end of the
        // task's period.
        const std::int64_t t = kStart + 30 * i;
        std::vector<std::optional<double>> values = {-18.5 + 0.1 * i, 45.0 + i % 10, 3.5,
                                                     1.5 - 0.4 * i};
        addReading(kSerial, t, values);
        expected.push_back({t, values});
    }
    // outside the period by one second, and another logger's reading inside it
    addReading(kSerial, kStart - 1, {99.0, 99.0, 99.0, 99.0});
    // One second before the start and one past the end lie just outside the inclusive period, and
    // the OTHER00001 reading lies inside it under another serial; none of their values may appear.
    addReading(kSerial, kStart + 30 * 119 + 1, {98.0, 98.0, 98.0, 98.0});
    addReading("OTHER00001", kStart + 5, {97.0, 97.0, 97.0, 97.0});
    run("commit");
    const int id = addTask(kSerial, kStart, kStart + 30 * 119);

    EXPECT_EQ(processOne(), PdfTaskOutcome::Finished);
    // On completion the task's time column is overwritten with the clock's current time.
    EXPECT_EQ(outcome(id), "100/1/" + std::to_string(clock.now()));

    const std::string path = reportPath(id);
    // At 50 rows per page, 120 rows fill pages of 50, 50 and 20.
    ASSERT_EQ(reportstest::pdfPageCount(path), 3);
    const std::string text = reportstest::pdfText(path);
    EXPECT_NE(text.find("Freezer 3(QW00000120)"), std::string::npos);
    for (const char* heading : {"CH1(F)", "CH2(%RH)", "CH3(F)", "CH4(F)"}) {
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
    }
    const std::string pages[] = {reportstest::pdfText(path, 1), reportstest::pdfText(path, 2),
                                 reportstest::pdfText(path, 3)};
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        // Row i+1 sits on page i/50: rows 1 to 50 on the first, 51 to 100 on the second, 101 to
        // 120 on the third.
        const std::string& page = pages[i / 50];
        const std::string stamp = localStamp(expected[i].time);
        // Comparing whole field lists checks content and column order: number, date, time, then
        // the four channels.
        std::vector<std::string> fields = {std::to_string(i + 1), stamp.substr(0, stamp.find(' ')),
                                           stamp.substr(stamp.find(' ') + 1)};
        for (const auto& value : expected[i].values) {
            char printed[32];
            std::snprintf(printed, sizeof printed, "%0.1f", *value);
            fields.push_back(printed);
        }
        EXPECT_EQ(reportstest::rowFields(page, i + 1), fields);
    }
    // No row numbered 121 exists anywhere in the document.
    EXPECT_TRUE(reportstest::rowFields(text, 121).empty());
    for (const char* foreign : {"99.0", "98.0", "97.0"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    }

    EXPECT_EQ(processOne(), PdfTaskOutcome::NoTask);  // finished tasks are not taken again
}

TEST_F(PdfTaskTest, EmptyPeriodFailsAndLeavesNoFile) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart - 10, {1.0, 2.0, 3.0, 4.0});
    // The only reading lies ten seconds before the period starts, so the period is empty.
    const int id = addTask(kSerial, kStart, kStart + 3600);

    EXPECT_EQ(processOne(), PdfTaskOutcome::Failed);
    // A failure resets progress to 0 and sets state 2.
    EXPECT_EQ(outcome(id), "0/2/" + std::to_string(clock.now()));
    EXPECT_EQ(failure(id), "3:the period holds no reading");
    EXPECT_FALSE(reportstest::fileExists(reportPath(id)));
}

TEST_F(PdfTaskTest, NullChannelLeavesItsCellEmpty) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {21.5, 40.0, std::nullopt, 7.25});
    // Start equals end, a period holding just the single reading.
    const int id = addTask(kSerial, kStart, kStart);

    ASSERT_EQ(processOne(), PdfTaskOutcome::Finished);
    const auto& layout = quenwick::reportLayout();
    const std::string path = reportPath(id);
    auto cell = [&](int column) {
        // Each box spans one table column inset by one point on every side so grid lines are not
        // captured, with lineY[2] as its bottom edge; columns 2 to 5 hold CH1 to CH4.
        const double left = layout.columnX[column], right = layout.columnX[column + 1];
        return reportstest::pdfTextInBox(path, 1, left + 1, layout.lineY[2] + 1, right - left - 2,
                                         layout.rowHeight - 2);
    };
    EXPECT_EQ(cell(2), "21.5");
    EXPECT_EQ(cell(3), "40.0");
    // The NULL third channel leaves no text at all in its cell.
    EXPECT_EQ(cell(4), "");
    EXPECT_EQ(cell(5), "7.2");  // 7.25 rounds to even as the one-decimal format does
    // Unit 0 keeps the C headings.
    EXPECT_NE(reportstest::pdfText(path).find("CH1(C)"), std::string::npos);
}

TEST_F(PdfTaskTest, ChineseLoggerNameInTheTitle) {
    addLogger(kSerial, "冷库一号", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    const int id = addTask(kSerial, kStart, kStart + 60);

    ASSERT_EQ(processOne(), PdfTaskOutcome::Finished);
    const auto lines = reportstest::nonEmptyLines(reportstest::pdfText(reportPath(id)));
    ASSERT_FALSE(lines.empty());
    // The name appears with the serial on the first text line and alone as the document Title,
    // both as UTF-8.
    EXPECT_EQ(lines.front(), "冷库一号(QW00000120)");
    EXPECT_EQ(reportstest::pdfInfoField(reportPath(id), "Title"), "冷库一号");
}

// A task the front end left incomplete must not hold back the tasks behind it: it fails, and the
// event log says which one.
TEST_F(PdfTaskTest, IncompleteTaskFailsWithALogLineAndTheQueueMovesOn) {
    // nullopt writes a NULL temperature unit, which makes this task incomplete.
    addLogger(kSerial, "No unit", std::nullopt, {"C", "%RH", "C", "C"});
    addLogger("QW00000002", "Behind", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    addReading("QW00000002", kStart, {1.0, 2.0, 3.0, 4.0});
    // The broken task is added first with the earlier submission time, and the first pass takes
    // it.
    const int broken = addTask(kSerial, kStart, kStart + 60, 5, 1600000000);
    const int behind = addTask("QW00000002", kStart, kStart + 60, 7, 1600000001);

    EXPECT_EQ(processOne(), PdfTaskOutcome::Failed);
    EXPECT_EQ(outcome(broken), "0/2/" + std::to_string(clock.now()));
    EXPECT_EQ(failure(broken), "1:the logger has no temperature unit");
    EXPECT_FALSE(reportstest::fileExists(reportPath(broken)));
    {
        // The newest event-log entry must name the id followed by a space, so task 1 is not
        // matched by the text of task 12.
        const std::optional<quenwick::LogEntry> last = app->log.entryAt(app->log.entryCount() - 1);
        ASSERT_TRUE(last.has_value());
        EXPECT_NE(last->text.find("task " + std::to_string(broken) + " "), std::string::npos)
            << last->text;
        EXPECT_EQ(last->colour, quenwick::COLOR_FAILURE);
    }

    EXPECT_EQ(processOne(), PdfTaskOutcome::Finished);
    EXPECT_EQ(outcome(behind), "100/1/" + std::to_string(clock.now()));
    EXPECT_TRUE(reportstest::fileExists(reportPath(behind)));
    // Both tasks are answered and nothing remains pending.
    EXPECT_EQ(processOne(), PdfTaskOutcome::NoTask);
}

TEST_F(PdfTaskTest, TaskOfAnUnknownLoggerIsNeverSelected) {
    // No logger row exists for kSerial, so the task is never picked and keeps what addTask wrote.
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    const int id = addTask(kSerial, kStart, kStart + 60);
    EXPECT_EQ(processOne(), PdfTaskOutcome::NoTask);
    EXPECT_EQ(outcome(id), "5/0/1600000000");
}

TEST_F(PdfTaskTest, UnwritableReportFileFailsTheTask) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    const int id = addTask(kSerial, kStart, kStart + 60);
    // Opening the report file then fails with the system's "Is a directory" text.
    std::filesystem::create_directories(reportPath(id));  // a folder where the file should go

    EXPECT_EQ(quenwick::ProcessOnePdfTask(db, folder(), clock, app->log, kSelf),
              PdfTaskOutcome::Failed);
    EXPECT_EQ(outcome(id), "0/2/" + std::to_string(clock.now()));
    // Failure code 4 carries that system text in its detail and in the newest log line.
    EXPECT_EQ(failure(id).rfind("4:", 0), 0u) << failure(id);
    EXPECT_NE(failure(id).find("Is a directory"), std::string::npos) << failure(id);
    const std::optional<quenwick::LogEntry> last = app->log.entryAt(app->log.entryCount() - 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(last->text.find("Is a directory"), std::string::npos) << last->text;
}

TEST_F(PdfTaskTest, ReadingsTheDatabaseRefusesFailTheTaskWithTheServersText) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    const int id = addTask(kSerial, kStart, kStart + 60);
    // With the readings table renamed away the readings query fails, and the server's error text
    // naming to_info goes into the failure detail.
    run("rename table `to_info` to `to_info_away`");

    const PdfTaskOutcome result = processOne();
    // The table is renamed back before any check, so a failing expectation still leaves it in
    // place.
    run("rename table `to_info_away` to `to_info`");
    EXPECT_EQ(result, PdfTaskOutcome::Failed);
    EXPECT_EQ(outcome(id), "0/2/" + std::to_string(clock.now()));
    EXPECT_EQ(failure(id).rfind("2:the readings could not be read (", 0), 0u) << failure(id);
    EXPECT_NE(failure(id).find("to_info"), std::string::npos) << failure(id);
}

TEST_F(PdfTaskTest, TwoServersRacingForTheTasksRenderEachOnce) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    constexpr int kTasks = 8;
    std::vector<int> ids;
    for (int i = 0; i < kTasks; ++i)
        ids.push_back(addTask(kSerial, kStart, kStart + 60));
    std::filesystem::create_directories(folder());

    // Two servers of one database, each with its own connection, take tasks as fast as they can.
    std::atomic<int> finished{0}, failed{0};
    std::vector<std::thread> threads;
    // Two threads act as two servers with different names, sharing the clock, event log and report
    // folder but not a connection.
    for (const char* name : {"north", "south"}) {
        threads.emplace_back([&, name] {
            quenwick::DbConnection own;
            // A thread whose connection fails stops at once; the finished count then shows the
            // shortfall.
            if (!own.Open(settings))
                return;
            const quenwick::Claimant self{name, 120};
            // Passes are capped at ten per task so no thread loops forever; the usual exit is the
            // pending count reaching zero.
            for (int pass = 0; pass < 10 * kTasks; ++pass) {
                const auto left =
                    own.select("select count(*) from `to_pdf_task` where `pdf_state`=0");
                if (!left || left->empty() || (*left)[0][0] == "0")
                    break;
                const PdfTaskOutcome o =
                    quenwick::ProcessOnePdfTask(own, folder(), clock, app->log, self);
                // NoTask passes, when the other thread holds every remaining task, count toward
                // neither total.
                if (o == PdfTaskOutcome::Finished)
                    ++finished;
                else if (o == PdfTaskOutcome::Failed)
                    ++failed;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    // Exactly kTasks finishes across both threads means no task was rendered twice and none was
    // lost.
    EXPECT_EQ(finished.load(), kTasks) << "every task rendered once";
    EXPECT_EQ(failed.load(), 0);
    for (int id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(taskColumn(id, "pdf_state"), "1");
        EXPECT_TRUE(reportstest::fileExists(reportPath(id)));
    }
    // Each claim row is removed once its task is answered.
    EXPECT_EQ(scalar("select count(*) from `to_server_claim`"), "0") << "every claim let go";
}

TEST_F(PdfTaskTest, ATaskAnotherServerHoldsWaitsForItsLease) {
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    const int held = addTask(kSerial, kStart, kStart + 60);
    const int behind = addTask(kSerial, kStart, kStart + 60);
    // A claim by "died" with 30 acts as a server that took the task and stopped; it is made at the
    // clock's current time.
    ASSERT_TRUE(db.ClaimPdfTask(held, quenwick::Claimant{"died", 30}, clock.now()));

    EXPECT_EQ(processOne(), PdfTaskOutcome::Finished);
    // The held task is skipped rather than waited on, so the task behind it finishes first.
    EXPECT_EQ(taskColumn(behind, "pdf_state"), "1") << "the task behind the held one is answered";
    EXPECT_EQ(processOne(), PdfTaskOutcome::NoTask);
    EXPECT_FALSE(reportstest::fileExists(reportPath(held)));
    // Moving the clock 31 seconds on, one past the claim's 30, lets the held task be taken.
    clock.sleepMs(31 * 1000);
    EXPECT_EQ(processOne(), PdfTaskOutcome::Finished);
    EXPECT_EQ(taskColumn(held, "pdf_state"), "1");
}

// The thread, as the server starts it: it resolves and creates its folder first, then answers one
// task per pass until stopped.
class PdfReportThreadTest : public PdfTaskTest {
protected:
    // Waits (without a time limit of its own beyond a generous safety net) until the task left
    // the pending state.
    bool waitUntilAnswered(int id) {
        // steady_clock keeps the 60-second limit independent of the test's manual clock.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < giveUp) {
            // Any state but 0 counts, finished (1) or failed (2).
            if (taskColumn(id, "pdf_state") != "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void startThread() {
        // The thread works on the app itself, so settings changed beforehand, such as
        // system.pdfPath or paths, are what it uses.
        app->reportThread = std::thread([this] { quenwick::PdfReportThread(*app); });
    }

    void stopThread() {
        // TearDown checks joinable, so after this join it has nothing left to do.
        app->stopRequested = true;
        app->reportThread.join();
    }
};

TEST_F(PdfReportThreadTest, CreatesAnAbsoluteFolderWithItsParentsAndAnswersTasks) {
    // The folder and its three missing parents must be created by the thread itself.
    const std::string target = home / "not/yet/there/PDF";
    app->system.pdfPath = target;
    addLogger(kSerial, "Freezer 3", 1, {"C", "%RH", "C", "C"});
    addLogger("QW00000002", "Second", 0, {"C", "%RH", "C", "C"});
    // 51 readings one second apart fill the inclusive period kStart to kStart + 50, one row more
    // than a page, hence two pages.
    for (int i = 0; i < 51; ++i)
        addReading(kSerial, kStart + i, {1.0 * i, 2.0, 3.0, 4.0});
    const int first = addTask(kSerial, kStart, kStart + 50);
    // The second logger has no readings, so its task fails with state 2 and leaves no file.
    const int empty = addTask("QW00000002", kStart, kStart + 50);

    startThread();
    ASSERT_TRUE(waitUntilAnswered(first));
    ASSERT_TRUE(waitUntilAnswered(empty));
    stopThread();

    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(reportstest::pdfPageCount(target + "/" + std::to_string(first) + ".pdf"), 2);
    EXPECT_EQ(taskColumn(first, "pdf_state"), "1");
    EXPECT_EQ(taskColumn(first, "pdf_progress"), "100");
    EXPECT_EQ(taskColumn(empty, "pdf_state"), "2");
    EXPECT_FALSE(reportstest::fileExists(target + "/" + std::to_string(empty) + ".pdf"));
}

TEST_F(PdfReportThreadTest, RelativeFolderWithBackslashesIsTakenFromTheProgramDirectory) {
    // program directory home/bin, so that "..\\web\\PDF" stays inside this test's folder
    std::filesystem::create_directories(home / "bin");
    app->paths = quenwick::AppPaths::forDirectory(home / "bin", home / "bin/quenwick");
    // Backslashes become slashes and the relative path is joined to the program directory, giving
    // home/bin/../web/PDF, which stays inside home.
    app->system.pdfPath = "..\\web\\PDF";
    addLogger(kSerial, "Freezer 3", 0, {"C", "%RH", "C", "C"});
    addReading(kSerial, kStart, {1.0, 2.0, 3.0, 4.0});
    const int id = addTask(kSerial, kStart, kStart);

    // The resolved folder keeps the .. segment as written.
    EXPECT_EQ(quenwick::reportFolder(*app), home / "bin/../web/PDF");
    startThread();
    ASSERT_TRUE(waitUntilAnswered(id));
    stopThread();

    // The report lands in home/web/PDF, where the .. leads.
    EXPECT_EQ(reportstest::pdfPageCount(home / ("web/PDF/" + std::to_string(id) + ".pdf")), 1);
}

TEST(PdfReportThreadWithoutDatabaseTest, MakesItsFolderAndStopsWhenAsked) {
    reportstest::TempDir home;
    reportstest::QuickClock clock(kStart);
    quenwick::ServerApp app(quenwick::AppPaths::forDirectory(home.path(), home / "quenwick"),
                            clock);
    app.system.pdfPath = "reports/PDF";
    app.database.host = "127.0.0.1";
    app.database.port = 1;  // nothing listens there: every pass is skipped
    app.reportThread = std::thread([&app] { quenwick::PdfReportThread(app); });
    // Asking to stop right after starting still finds the folder made, since the thread creates it
    // before its first pass.
    app.stopRequested = true;
    app.reportThread.join();
    // The relative "reports/PDF" resolves against the program directory, which is home here.
    EXPECT_TRUE(std::filesystem::is_directory(home / "reports/PDF"));
}

TEST(ReportFolderTest, DefaultAndEmptySettings) {
    platform::ManualClock clock;
    quenwick::ServerApp app(quenwick::AppPaths::forDirectory("/opt/quenwick", "/opt/quenwick/q"),
                            clock);
    // With no setting the folder lies beside the program directory under a fixed relative path.
    EXPECT_EQ(quenwick::reportFolder(app), "/opt/quenwick/../ZUDEzodir/WWW/PDF");
    app.system.pdfPath = "";
    // An empty setting means the program directory itself.
    EXPECT_EQ(quenwick::reportFolder(app), "/opt/quenwick");
    app.system.pdfPath = "..\\pdf\\";
    // Backslashes become slashes and the trailing separator is dropped.
    EXPECT_EQ(quenwick::reportFolder(app), "/opt/quenwick/../pdf");
    app.system.pdfPath = "/srv/www/pdf/";
    // An absolute path is kept as given, minus its trailing slash.
    EXPECT_EQ(quenwick::reportFolder(app), "/srv/www/pdf");
}

}  // namespace
