// The conversation with a logger, decided without a transport: each case puts an entry at a
// step with its flags, hands the conversation one event and checks what it decides.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/constants.h"
#include "protocol/frame.h"
#include "quenwick/conversation.h"
#include "quenwick/event_log.h"
#include "quenwick/logger_entry.h"

namespace quenwick {
namespace {

// Each value picks one entry point in decide: Accepted and Refused go to onResponse with true or
// false, Stored and NotStored to onStored with true or false, and Timeout to onTimeout.
enum class Event { Accepted, Refused, Stored, NotStored, Timeout };

// The defaults describe a logger whose work state already matches the wanted one, with nothing to
// reconfigure, edit or upload and no retries yet. A case overrides only the fields it tests. For
// example, Flags{.workState = 2} leaves desiredWorkState at 1, so identification must set the work
// state first.
struct Flags {
    std::uint8_t workState = 1;
    std::uint8_t desiredWorkState = 1;
    bool reconfigPending = false;
    bool settingsChanged = false;
    bool uploadPending = false;
    int packageIndex = 0;
    int packageTotal = 0;
    int pendingPackages = 0;
    int retryCount = 0;
    bool responseSeen = false;
};

// One row of the decision table: the starting step and flags, the single event, and what is
// expected afterwards. That is the action kind, the step once applyStep has run, the store work,
// the log line and the retry count. The line is compared as raw text, so a "%s" in it stays
// unformatted.
struct Case {
    const char* label;
    LinkPolicy policy;
    Step step;
    Flags flags;
    Event event;
    Action::Kind kind;
    Step next;  ///< the entry's step once the action is applied
    StoreWork store;
    const char* line;  ///< null: nothing logged
    int retryCount;    ///< after the event
};

// Copies every Flags field onto the entry, some into the entry itself and some into its record.
// The fixed serial number gives request builders and log lines a logger to name.
void setUp(LoggerEntry& e, const Case& c) {
    std::strcpy(e.record.serialNumber, "CV00000001");
    e.step = c.step;
    e.record.workState = c.flags.workState;
    e.desiredWorkState = c.flags.desiredWorkState;
    e.reconfigPending = c.flags.reconfigPending;
    e.settingsChanged = c.flags.settingsChanged;
    e.uploadPending = c.flags.uploadPending;
    e.record.packageIndex = c.flags.packageIndex;
    e.record.packageTotal = c.flags.packageTotal;
    e.record.pendingPackages = c.flags.pendingPackages;
    e.retryCount = c.flags.retryCount;
    e.responseSeen = c.flags.responseSeen;
}

// Maps a test event onto the conversation's three handlers. The final return is reached only for a
// value outside the enum, and then yields a default Action.
Action decide(LoggerEntry& e, Event event, const LinkPolicy& policy) {
    switch (event) {
        case Event::Accepted:
            return onResponse(e, true, policy);
        case Event::Refused:
            return onResponse(e, false, policy);
        case Event::Stored:
            return onStored(e, true, policy);
        case Event::NotStored:
            return onStored(e, false, policy);
        case Event::Timeout:
            return onTimeout(e, policy);
    }
    return {};
}

// The policies are built once and shared by every case. The case labels read networkPolicy's
// argument as the time-sync switch: kNet runs without time sync and kNetSync with it.
const LinkPolicy kSerial = serialPolicy();
const LinkPolicy kNet = networkPolicy(false);
const LinkPolicy kNetSync = networkPolicy(true);

using K = Action::Kind;
using S = Step;
using W = StoreWork;

// Flags for a logger part-way through an upload: package index out of total, everything else left
// at the defaults.
Flags uploading(int index, int total) {
    Flags f;
    f.packageIndex = index;
    f.packageTotal = total;
    return f;
}
// Flags for a step already tried n times. seen marks that an answer already arrived, which on the
// network link keeps a time-out from counting.
Flags retries(int n, bool seen = false) {
    Flags f;
    f.retryCount = n;
    f.responseSeen = seen;
    return f;
}

// Rows grouped by phase. Neighbouring rows show the thresholds. On the network link, a refused
// work state at retries(1) stays and counts to 2, while at retries(2) the third refusal drops the
// connection with a count of 3.
const Case kCases[] = {
    // Identification.
    {"serial identify: same work state goes to the clock",
     kSerial,
     S::Identify,
     {},
     Event::Accepted,
     K::Send,
     S::SyncTime,
     W::Identity,
     "Connect success!",
     0},
    {"serial identify: other work state is set first", kSerial, S::Identify, Flags{.workState = 2},
     Event::Accepted, K::Send, S::SetWorkState, W::Identity, "Connect success!", 0},
    {"serial identify refused: tried again", kSerial, S::Identify, retries(2), Event::Refused,
     K::Stay, S::Identify, W::None, "Connect refused!", 0},
    {"network identify waits for the logger's row", kNet, S::Identify, retries(2), Event::Accepted,
     K::WaitForStore, S::Identify, W::Identity, nullptr, 2},
    {"network identify refused: not configured",
     kNet,
     S::Identify,
     {},
     Event::Refused,
     K::Drop,
     S::Identify,
     W::None,
     "Device: \"%s\" not configed, disconnect!",
     0},
    {"network identify: row found, no time sync, read settings", kNet, S::Identify, retries(2),
     Event::Stored, K::Send, S::ReadRecordParams, W::None, nullptr, 0},
    {"network identify: row found, time sync on",
     kNetSync,
     S::Identify,
     {},
     Event::Stored,
     K::Send,
     S::SyncTime,
     W::None,
     nullptr,
     0},
    {"network identify: row found, edited settings are written", kNet, S::Identify,
     Flags{.settingsChanged = true}, Event::Stored, K::Send, S::WriteRecordParams, W::None, nullptr,
     0},
    {"network identify: no row",
     kNet,
     S::Identify,
     {},
     Event::NotStored,
     K::Drop,
     S::Identify,
     W::None,
     "Device: \"%s\" not configed, disconnect!",
     0},

    // Work state and clock.
    {"serial work state: a reconfiguration writes settings", kSerial, S::SetWorkState,
     Flags{.reconfigPending = true}, Event::Accepted, K::Send, S::WriteRecordParams, W::None,
     "Config success!", 0},
    {"serial work state refused: goes on as accepted",
     kSerial,
     S::SetWorkState,
     {},
     Event::Refused,
     K::Send,
     S::SyncTime,
     W::None,
     "Config refused!",
     0},
    {"network work state without time sync",
     kNet,
     S::SetWorkState,
     {},
     Event::Accepted,
     K::Send,
     S::ReadRecordParams,
     W::None,
     "Config success!",
     0},
    {"network work state with time sync",
     kNetSync,
     S::SetWorkState,
     {},
     Event::Accepted,
     K::Send,
     S::SyncTime,
     W::None,
     "Config success!",
     0},
    {"network work state refused: waits for the resend", kNet, S::SetWorkState, retries(1),
     Event::Refused, K::Stay, S::SetWorkState, W::None, "Config refused!", 2},
    {"network third refusal closes the connection", kNet, S::SetWorkState, retries(2),
     Event::Refused, K::Drop, S::SetWorkState, W::None, nullptr, 3},
    {"clock set, edited settings", kSerial, S::SyncTime, Flags{.settingsChanged = true},
     Event::Accepted, K::Send, S::WriteRecordParams, W::None, "Async success!", 0},
    {"serial clock refused: goes on",
     kSerial,
     S::SyncTime,
     {},
     Event::Refused,
     K::Send,
     S::ReadRecordParams,
     W::None,
     "Async refused!",
     0},

    // Settings.
    {"record settings read and stored", kNet, S::ReadRecordParams, retries(1), Event::Accepted,
     K::Send, S::ReadWirelessParams, W::RecordParams, "Read success!", 0},
    {"record settings written",
     kSerial,
     S::WriteRecordParams,
     {},
     Event::Accepted,
     K::Send,
     S::WriteWirelessParams,
     W::None,
     "Write success!",
     0},
    {"wireless settings read and stored",
     kSerial,
     S::ReadWirelessParams,
     {},
     Event::Accepted,
     K::Send,
     S::ReadCurrentSample,
     W::WirelessParams,
     "Read success!",
     0},
    {"wireless settings written: the edit is done, settings read back", kNet,
     S::WriteWirelessParams, Flags{.settingsChanged = true}, Event::Accepted, K::Send,
     S::ReadRecordParams, W::ConfigDone, "Write success!", 0},
    {"serial read refused: tried again", kSerial, S::ReadRecordParams, retries(2), Event::Refused,
     K::Stay, S::ReadRecordParams, W::None, "Read refused!", 0},

    // Current sample and upload.
    {"current sample, nothing to upload: idle",
     kSerial,
     S::ReadCurrentSample,
     {},
     Event::Accepted,
     K::Idle,
     S::Idle,
     W::CurrentReading,
     "Read success!",
     0},
    {"current sample, first time: upload", kNet, S::ReadCurrentSample,
     Flags{.uploadPending = true, .pendingPackages = 3}, Event::Accepted, K::Send, S::UploadPackage,
     W::CurrentReading, "Read success!", 0},
    {"network current sample refused: asked again at once",
     kNet,
     S::ReadCurrentSample,
     {},
     Event::Refused,
     K::Send,
     S::ReadCurrentSample,
     W::None,
     "Read refused!",
     1},
    {"package accepted: the store decides", kSerial, S::UploadPackage, uploading(1, 3),
     Event::Accepted, K::WaitForStore, S::UploadPackage, W::Package, nullptr, 0},
    {"package stored, more to come", kNet, S::UploadPackage, uploading(1, 3), Event::Stored,
     K::Send, S::UploadPackage, W::None, nullptr, 0},
    {"serial last package stored: finish, history deleted", kSerial, S::UploadPackage,
     Flags{.packageIndex = 3, .packageTotal = 3, .retryCount = 2}, Event::Stored, K::Send,
     S::DeleteHistory, W::None, "Upload finish!", 2},
    {"network last package stored: history deleted, no line", kNet, S::UploadPackage,
     Flags{.packageIndex = 3, .packageTotal = 3, .retryCount = 2}, Event::Stored, K::Send,
     S::DeleteHistory, W::None, nullptr, 0},
    {"package not stored: history kept", kSerial, S::UploadPackage, uploading(1, 3),
     Event::NotStored, K::Idle, S::Idle, W::None, "%s: store failed, history kept!", 0},
    {"serial package refused: upload ends", kSerial, S::UploadPackage, uploading(0, 3),
     Event::Refused, K::Idle, S::Idle, W::None, "upload refused!", 0},
    {"network package refused: no record, awaits a current sample", kNet, S::UploadPackage,
     retries(2), Event::Refused, K::Await, S::ReadCurrentSample, W::None,
     "Upload failed, there is no record!", 0},
    {"serial history deleted: idle",
     kSerial,
     S::DeleteHistory,
     {},
     Event::Accepted,
     K::Idle,
     S::Idle,
     W::None,
     "Delete success!",
     0},
    {"network history deleted: a fresh current sample",
     kNet,
     S::DeleteHistory,
     {},
     Event::Accepted,
     K::Send,
     S::ReadCurrentSample,
     W::None,
     "Delete success!",
     0},

    // Time-outs.
    {"serial time-out counts", kSerial, S::ReadRecordParams, retries(1), Event::Timeout, K::Stay,
     S::ReadRecordParams, W::None, "Read timeout!", 2},
    {"serial third time-out falls back to identify", kSerial, S::WriteWirelessParams, retries(2),
     Event::Timeout, K::Send, S::Identify, W::None, "Write timeout!", 0},
    {"serial package time-out stays", kSerial, S::UploadPackage, retries(4), Event::Timeout,
     K::Stay, S::UploadPackage, W::None, "upload timeout!", 5},
    {"network time-out resends silently", kNet, S::ReadRecordParams, retries(1), Event::Timeout,
     K::Send, S::ReadRecordParams, W::None, nullptr, 2},
    {"network time-out after an answer does not count", kNet, S::ReadRecordParams, retries(1, true),
     Event::Timeout, K::Send, S::ReadRecordParams, W::None, nullptr, 1},
    {"network tenth time-out: dead, not resent", kNet, S::ReadCurrentSample, retries(9),
     Event::Timeout, K::Stay, S::ReadCurrentSample, W::None, nullptr, 10},
};

// Each row starts from a fresh entry, so no state leaks between rows. applyStep runs before the
// checks, which is why the expected step is the one after the action and not the one the handler
// left.
TEST(Conversation, EachEventLeadsWhereTheTableSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        LoggerEntry e;
        setUp(e, c);
        const Action action = decide(e, c.event, c.policy);
        applyStep(e, action);
        EXPECT_EQ(action.kind, c.kind);
        // Steps are compared by name so that a failure prints readable step names rather than enum
        // numbers.
        EXPECT_EQ(stepName(e.step), std::string(stepName(c.next)));
        EXPECT_EQ(action.store, c.store);
        // A null line becomes "(none)" on both sides. A std::string is then never built from a
        // null pointer, and "nothing logged" reads plainly in a failure.
        EXPECT_EQ(action.line == nullptr ? std::string("(none)") : std::string(action.line),
                  c.line == nullptr ? std::string("(none)") : std::string(c.line));
        // The retry count is checked after applyStep, so it reflects both the handler and the step
        // change.
        EXPECT_EQ(e.retryCount, c.retryCount);
    }
}

// Side effects on entry fields that the table does not check. Each handler is called directly,
// without applyStep, so the flags must be changed by the decision itself.
TEST(Conversation, FlagsTheStepsLeaveBehind) {
    {
        SCOPED_TRACE("writing the wireless settings ends the edit");
        LoggerEntry e;
        e.step = Step::WriteWirelessParams;
        e.settingsChanged = true;
        onResponse(e, true, kSerial);
        EXPECT_FALSE(e.settingsChanged);
    }
    // With 4 packages pending, an accepted current sample clears uploadPending and resets the
    // index to 0. The total becomes 5 on the serial link and 4 on the network link.
    for (const LinkPolicy& policy : {kSerial, kNet}) {
        SCOPED_TRACE(policy.link == Link::Serial ? "serial upload count" : "network upload count");
        LoggerEntry e;
        e.step = Step::ReadCurrentSample;
        e.uploadPending = true;
        e.record.pendingPackages = 4;
        onResponse(e, true, policy);
        EXPECT_FALSE(e.uploadPending) << "the memory is uploaded once";
        EXPECT_EQ(e.record.packageIndex, 0);
        // The bus also asks for the package the logger is still filling.
        EXPECT_EQ(e.record.packageTotal, policy.link == Link::Serial ? 5 : 4);
    }
    {
        // A package the store refused puts uploadPending back to true and clears packageTotal, so
        // a later current sample sets up the upload again.
        SCOPED_TRACE("a package the store did not take is uploaded again");
        LoggerEntry e;
        e.step = Step::UploadPackage;
        e.uploadPending = false;
        onStored(e, false, kNet);
        EXPECT_TRUE(e.uploadPending);
        EXPECT_EQ(e.record.packageTotal, 0);
    }
    {
        // Eight time-outs on a step that never falls back. The retry count keeps climbing to 8,
        // but reportLost is true for exactly one of them, so the loss is not reported again on
        // each further time-out.
        SCOPED_TRACE("the time-out that makes the logger lost is reported once");
        for (const LinkPolicy& policy : {kSerial, kNet}) {
            LoggerEntry e;
            e.step = Step::SyncTime;  // a step that never falls back
            int reports = 0;
            for (int i = 0; i < 8; ++i)
                reports += onTimeout(e, policy).reportLost ? 1 : 0;
            EXPECT_EQ(reports, 1);
            EXPECT_EQ(e.retryCount, 8);
        }
    }
}

/// Plays the answers of a logger that accepts everything; the steps it went through.
std::vector<Step> walk(LoggerEntry& e, const LinkPolicy& policy) {
    // Records each step before answering it, so the list holds the steps that were asked, not the
    // ones reached.
    std::vector<Step> steps;
    // The guard of 30 ends a sequence that would never reach Idle, and the test then fails on the
    // step list instead of hanging.
    for (int guard = 0; guard < 30 && e.step != Step::Idle; ++guard) {
        steps.push_back(e.step);
        Action a = onResponse(e, true, policy);
        // Stands in for the store. It counts the package in the way the decoder would, then
        // reports success, so the upload advances through its total.
        if (a.kind == Action::Kind::WaitForStore) {
            if (e.step == Step::UploadPackage)
                ++e.record.packageIndex;  // the decoder counts the package in
            a = onStored(e, true, policy);
        }
        applyStep(e, a);
    }
    return steps;
}

// A logger with one pending package, answered yes at every step, from Identify until the
// conversation goes idle.
TEST(Conversation, AFirstContactRunsTheWholeSequence) {
    struct Walk {
        const char* label;
        LinkPolicy policy;
        bool settingsChanged;
        std::vector<Step> steps;
    };
    // The serial walk lists UploadPackage twice because the bus also asks for the package still
    // being filled, giving a total of 2. The network walk uploads once. After its deletion it asks
    // for a fresh current sample, which then ends in Idle.
    const Walk walks[] = {
        {"serial, settings as the logger has them",
         kSerial,
         false,
         {S::Identify, S::SyncTime, S::ReadRecordParams, S::ReadWirelessParams,
          S::ReadCurrentSample, S::UploadPackage, S::UploadPackage, S::DeleteHistory}},
        {"network with edited settings",
         kNetSync,
         true,
         {S::Identify, S::SyncTime, S::WriteRecordParams, S::WriteWirelessParams,
          S::ReadRecordParams, S::ReadWirelessParams, S::ReadCurrentSample, S::UploadPackage,
          S::DeleteHistory, S::ReadCurrentSample}},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.label);
        LoggerEntry e;
        e.settingsChanged = w.settingsChanged;
        // One pending package becomes a package total of 2 on the serial link and 1 on the network
        // link.
        e.record.pendingPackages = 1;
        // Steps are turned into names before comparing, so a mismatch prints both sequences
        // readably.
        std::vector<std::string> got, want;
        for (Step s : walk(e, w.policy))
            got.push_back(stepName(s));
        for (Step s : w.steps)
            want.push_back(stepName(s));
        EXPECT_EQ(got, want);
    }
}

// Runs every step from Identify through DeleteHistory by its enum value, so the table needs a row
// for each step in that range, in enum order.
TEST(Conversation, EveryStepBuildsItsOwnRequest) {
    LoggerEntry e;
    std::strcpy(e.record.serialNumber, "CV00000001");
    RequestInputs in;
    in.networkPort = 7790;
    // The loop relies on the steps between Identify and DeleteHistory being numbered
    // consecutively; a step placed outside that range would not be checked.
    for (int i = static_cast<int>(Step::Identify); i <= static_cast<int>(Step::DeleteHistory);
         ++i) {
        const StepRow* row = rowOf(static_cast<Step>(i));
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(stepName(row->step));
        EXPECT_EQ(static_cast<int>(row->step), i);
        std::uint8_t out[protocol::kMaxRequestLength];
        const std::size_t n = row->build(e, std::span<std::uint8_t>(out), in);
        // More than 15 bytes guarantees that out[14], the request code checked below, lies inside
        // the built frame.
        ASSERT_GT(n, 15u);
        EXPECT_TRUE(protocol::frameIsValid({out, n}));
        EXPECT_EQ(out[14], row->requestCode);
        // Each row's expected answer code must agree with the protocol's mapping from request to
        // response.
        EXPECT_EQ(row->responseCode(), protocol::responseCode(row->requestCode));
    }
    // Building the wireless-settings request writes the given port, 7790, into the record as text.
    EXPECT_STREQ(e.record.serverPort, "7790") << "the wireless settings carry the listening port";
    // Idle sends nothing, so it has no row.
    EXPECT_EQ(rowOf(Step::Idle), nullptr);
}

// retryCount 1 prints as "(2 times)" and packageIndex 2 of 5 as "3/5": both are shown one-based.
// The same step is worded "wireless" on the bus and "WIFI" on the network.
TEST(Conversation, StartLinesNameTheLoggerAndTheAttempt) {
    LoggerEntry e;
    std::strcpy(e.record.serialNumber, "CV00000001");
    e.retryCount = 1;
    e.step = Step::ReadWirelessParams;
    EXPECT_EQ(startLine(e, Link::Serial),
              "Read device: \"CV00000001\" wireless parameters(2 times)...");
    EXPECT_EQ(startLine(e, Link::Network),
              "Read device: \"CV00000001\" WIFI parameters(2 times)...");
    e.step = Step::UploadPackage;
    e.record.packageIndex = 2;
    e.record.packageTotal = 5;
    EXPECT_EQ(startLine(e, Link::Network),
              "Device: \"CV00000001\" uploading record package 3/5(2 times)...");
    // A network Identify and Idle both give an empty line, so nothing is printed for them.
    e.step = Step::Identify;
    EXPECT_EQ(startLine(e, Link::Network), "") << "a new connection is asked without a line";
    e.step = Step::Idle;
    EXPECT_EQ(startLine(e, Link::Serial), "");
}

}  // namespace
}  // namespace quenwick
