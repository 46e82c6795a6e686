/*
 * Builds the request frame for each step of the logger conversation and decides what follows an
 * answer, a store verdict or a time-out. kRows ties each step to its command, its log texts for
 * each link, its store work and its frame builder. A LinkPolicy sets how the serial bus and the
 * network differ. The caller builds the entry's current step and logs startLine. It then passes
 * the outcome to onResponse, onStored or onTimeout, and commits the returned Action with
 * applyStep. When onAccepted returns WaitForStore, the entry stays on its step until onStored is
 * called with the store's verdict.
 */
#include "quenwick/conversation.h"

#include <array>
#include <cstdio>

#include "protocol/frame.h"
#include "quenwick/event_log.h"
#include "quenwick/logger_entry.h"

namespace quenwick {

namespace {

// Every builder addresses its frame through this, so an entry still under a provisional key is
// reached by broadcast, and an identified one by its own serial number.
protocol::SerialNumber addressOf(const LoggerEntry& e) {
    // Until a network logger has told its serial number only the broadcast address reaches it.
    if (isProvisionalKey(e.record.serialNumber))
        return protocol::SerialNumber::broadcast();
    return protocol::SerialNumber::fromText(e.record.serialNumber);
}

std::size_t buildIdentify(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildReadDeviceInfo(out, addressOf(e));
}
std::size_t buildWorkState(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildSetWorkState(out, addressOf(e), e.desiredWorkState);
}
std::size_t buildSyncTime(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs& in) {
    return protocol::buildSyncTime(out, addressOf(e), in.localTime);
}
std::size_t buildReadRecord(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildReadRecordParams(out, addressOf(e));
}
std::size_t buildWriteRecord(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildWriteRecordParams(out, addressOf(e), recordParamsOf(e));
}
std::size_t buildReadWireless(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildReadWirelessParams(out, addressOf(e));
}
// The port text is written into the record before wirelessParamsOf reads it, so the frame carries
// the current listening port rather than the one last read from the logger. snprintf truncates the
// text to the field's size.
std::size_t buildWriteWireless(LoggerEntry& e, std::span<std::uint8_t> out,
                               const RequestInputs& in) {
    // The logger is told the port it is to connect to as the server listens on it now.
    std::snprintf(e.record.serverPort, sizeof e.record.serverPort, "%u",
                  static_cast<unsigned>(in.networkPort));
    return protocol::buildWriteWirelessParams(out, addressOf(e), wirelessParamsOf(e));
}
std::size_t buildCurrentSample(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildReadCurrentSample(out, addressOf(e));
}
// packageIndex counts from 0 and the request numbers packages from 1, so a packageIndex of 0 asks
// for package 1.
std::size_t buildPackage(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildUploadRecordPackage(
        out, addressOf(e), static_cast<std::uint16_t>(e.record.packageIndex + 1));
}
std::size_t buildDelete(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs&) {
    return protocol::buildDeleteHistory(out, addressOf(e));
}

// clang-format off
/// The conversation. Texts by link: {start, accepted, refused, timeout}.
const std::array<StepRow, 10> kRows{{
    {Step::Identify, protocol::READ_DEVICE_INFO,
     {{"Conect to device: \"%s\"(%d times)...", "Connect success!", "Connect refused!", "Connect timeout!"},
      {nullptr, nullptr, "Device: \"%s\" not configed, disconnect!", nullptr}},
     false, StoreWork::Identity, false, buildIdentify},
    {Step::SetWorkState, protocol::SET_WORK_STATE,
     {{"Config device: \"%s\" working status(%d times)...", "Config success!", "Config refused!", "Config timeout!"},
      {"Config device: \"%s\" working status(%d times)...", "Config success!", "Config refused!", nullptr}},
     false, StoreWork::None, false, buildWorkState},
    {Step::SyncTime, protocol::SYNC_TIME,
     {{"Async time with device: \"%s\"(%d times)...", "Async success!", "Async refused!", "Async timeout!"},
      {"Async time with device: \"%s\"(%d times)...", "Async success!", "Async refused!", nullptr}},
     false, StoreWork::None, false, buildSyncTime},
    {Step::ReadRecordParams, protocol::READ_RECORD_PARAMS,
     {{"Read device: \"%s\" record parameters(%d times)...", "Read success!", "Read refused!", "Read timeout!"},
      {"Read device: \"%s\" record parameters(%d times)...", "Read success!", "Read refused!", nullptr}},
     true, StoreWork::RecordParams, false, buildReadRecord},
    {Step::WriteRecordParams, protocol::WRITE_RECORD_PARAMS,
     {{"Write device: \"%s\" record parameters(%d times)...", "Write success!", "Write refused!", "Write timeout!"},
      {"Write device: \"%s\" record parameters(%d times)...", "Write success!", "Write refused!", nullptr}},
     true, StoreWork::None, false, buildWriteRecord},
    {Step::ReadWirelessParams, protocol::READ_WIRELESS_PARAMS,
     {{"Read device: \"%s\" wireless parameters(%d times)...", "Read success!", "Read refused!", "Read timeout!"},
      {"Read device: \"%s\" WIFI parameters(%d times)...", "Read success!", "Read refused!", nullptr}},
     true, StoreWork::WirelessParams, false, buildReadWireless},
    {Step::WriteWirelessParams, protocol::WRITE_WIRELESS_PARAMS,
     {{"Write device: \"%s\" wireless parameters(%d times)...", "Write success!", "Write refused!", "Write timeout!"},
      {"Write device: \"%s\" WIFI parameters(%d times)...", "Write success!", "Write refused!", nullptr}},
     true, StoreWork::ConfigDone, true, buildWriteWireless},
    {Step::ReadCurrentSample, protocol::READ_CURRENT_SAMPLE,
     {{"Read device: \"%s\" current sample(%d times)...", "Read success!", "Read refused!", "Read timeout!"},
      {"Read device: \"%s\" current sample(%d times)...", "Read success!", "Read refused!", nullptr}},
     true, StoreWork::CurrentReading, false, buildCurrentSample},
    {Step::UploadPackage, protocol::UPLOAD_RECORD_PACKAGE,
     {{"Device: \"%s\" uploading record package %d/%d(%d times)...", "Upload finish!", "upload refused!", "upload timeout!"},
      {"Device: \"%s\" uploading record package %d/%d(%d times)...", nullptr, "Upload failed, there is no record!", nullptr}},
     false, StoreWork::Package, false, buildPackage},
    {Step::DeleteHistory, protocol::DELETE_HISTORY,
     {{"Delete device: \"%s\" history record(%d times)...", "Delete success!", "Delete refused!", "Delete timeout!"},
      {"Delete device: \"%s\" history record(%d times)...", "Delete success!", "Delete refused!", nullptr}},
     true, StoreWork::None, false, buildDelete},
}};
// clang-format on

const StepTexts& textsOf(const StepRow& row, const LinkPolicy& policy) {
    // The texts pair in each row is indexed by the Link value, so its two entries must stay in the
    // order of Link's values.
    return row.texts[static_cast<int>(policy.link)];
}

// A next step of Idle makes an Idle action rather than a Send, so callers can pass stepAfter's
// result unchanged.
Action sendStep(Step next, const char* line = nullptr, std::uint32_t colour = COLOR_PROGRESS) {
    Action a;
    a.kind = next == Step::Idle ? Action::Kind::Idle : Action::Kind::Send;
    a.next = next;
    a.line = line;
    a.colour = colour;
    return a;
}

/// An answer came: the retries start over.
void answered(LoggerEntry& e) {
    e.retryCount = 0;
    e.responseSeen = true;
}

// For a package, and for identification on a link that needs a database row, the entry is left on
// its step and its retry count is not reset. answered runs only once onStored has the verdict.
Action onAccepted(LoggerEntry& e, const StepRow& row, const LinkPolicy& policy) {
    const StepTexts& texts = textsOf(row, policy);
    if (row.store == StoreWork::Package ||
        (row.step == Step::Identify && policy.identityNeedsRow)) {
        // The store's verdict decides: whether the logger is known, whether the package is in.
        Action a;
        a.kind = Action::Kind::WaitForStore;
        a.next = row.step;
        a.store = row.store;
        return a;
    }
    answered(e);
    // The package count is set here from the sample just decoded. With 3 pending packages, the bus
    // (extraPackages 1) plans 4 uploads and the network plans 3. With no upload pending the total
    // is 0.
    if (row.step == Step::ReadCurrentSample) {
        e.record.packageIndex = 0;
        e.record.packageTotal = e.record.pendingPackages + policy.extraPackages;
        if (!e.uploadPending)
            e.record.packageTotal = 0;
    }
    // stepAfter reads uploadPending, so it must run before uploadPending is cleared below: a
    // pending upload still leads to UploadPackage.
    Action a = sendStep(stepAfter(e, policy), texts.accepted);
    a.store = row.store;
    if (row.step == Step::WriteWirelessParams)
        e.settingsChanged = false;
    if (row.step == Step::ReadCurrentSample)
        e.uploadPending = false;
    return a;
}

// A refusalLimit of 0 marks the bus policy. There refusals are never counted, so an entry is never
// dropped for them.
Action onRefused(LoggerEntry& e, const StepRow& row, const LinkPolicy& policy) {
    const StepTexts& texts = textsOf(row, policy);
    if (policy.refusalLimit == 0) {
        // The bus: a refusal is an answer; the step is tried again on the logger's next turn,
        // except where going on without it does no harm.
        answered(e);
        Action a;
        a.line = texts.refused;
        a.colour = policy.refusalColour;
        switch (row.step) {
            // Going past a refused work state or clock sync does no harm, so the conversation
            // moves on to the following step.
            case Step::SetWorkState:
            case Step::SyncTime:
                a.kind = Action::Kind::Send;
                a.next = stepAfter(e, policy);
                break;
            // The bus refuses an upload when there is no record, so the logger goes idle instead
            // of asking again.
            case Step::UploadPackage:
                a.kind = Action::Kind::Idle;
                break;
            default:
                a.kind = Action::Kind::Stay;
                a.next = row.step;
                break;
        }
        return a;
    }
    Action a;
    a.line = texts.refused;
    a.colour = policy.refusalColour;
    // An identification the network refuses ends the connection at once, whatever the retry count.
    if (row.step == Step::Identify && policy.identityNeedsRow) {
        a.kind = Action::Kind::Drop;
        a.colour = COLOR_FAILURE;
        return a;
    }
    if (row.step == Step::UploadPackage) {
        // No record to upload: the logger awaits a current sample that the check asks for later.
        answered(e);
        // Await sets the step to ReadCurrentSample without sending it; applyStep commits it and
        // the later check sends it.
        a.kind = Action::Kind::Await;
        a.next = Step::ReadCurrentSample;
        return a;
    }
    // Only network refusals of the other steps are counted. If refusalLimit were 3, the first two
    // refusals keep the step and the third drops the logger, with no refused line.
    ++e.retryCount;
    if (e.retryCount >= policy.refusalLimit) {
        a.kind = Action::Kind::Drop;
        a.line = nullptr;
        return a;
    }
    // A refused current sample is asked for again at once; other steps wait for the check.
    a.kind = row.step == Step::ReadCurrentSample ? Action::Kind::Send : Action::Kind::Stay;
    a.next = row.step;
    return a;
}

}  // namespace

// Names used in log and status text; a value outside the enum gives "?".
const char* stepName(Step step) {
    switch (step) {
        case Step::Idle:
            return "Idle";
        case Step::Identify:
            return "Identify";
        case Step::SetWorkState:
            return "SetWorkState";
        case Step::SyncTime:
            return "SyncTime";
        case Step::ReadRecordParams:
            return "ReadRecordParams";
        case Step::WriteRecordParams:
            return "WriteRecordParams";
        case Step::ReadWirelessParams:
            return "ReadWirelessParams";
        case Step::WriteWirelessParams:
            return "WriteWirelessParams";
        case Step::ReadCurrentSample:
            return "ReadCurrentSample";
        case Step::UploadPackage:
            return "UploadPackage";
        case Step::DeleteHistory:
            return "DeleteHistory";
    }
    return "?";
}

// Relies on kRows[i] holding the step whose value is i. Idle, and any other value outside the
// table, gives null, which the handlers treat as nothing awaited.
const StepRow* rowOf(Step step) {
    const int index = static_cast<int>(step);
    if (index < 0 || index >= static_cast<int>(kRows.size()))
        return nullptr;
    return &kRows[static_cast<std::size_t>(index)];
}

// Time is always synced on the bus, and a deleted history ends the conversation with Idle.
LinkPolicy serialPolicy() {
    LinkPolicy p;
    p.link = Link::Serial;
    p.syncTime = true;
    p.refusalLimit = 0;
    // The bus asks for one package past the pending count: the one the logger is filling.
    p.extraPackages = 1;
    p.afterDelete = Step::Idle;
    p.packageResetsRetries = false;
    p.refusalColour = COLOR_FAILURE;
    return p;
}

// The network drops a logger after kRefusalLimit refusals, needs a database row to identify it,
// and plans exactly the pending packages. A successful package store resets the retries.
LinkPolicy networkPolicy(bool timeSync) {
    LinkPolicy p;
    p.link = Link::Network;
    p.syncTime = timeSync;
    p.refusalLimit = kRefusalLimit;
    p.identityNeedsRow = true;
    p.extraPackages = 0;
    // A fresh current sample after the erase shows the logger's state without its history.
    p.afterDelete = Step::ReadCurrentSample;
    p.packageResetsRetries = true;
    p.refusalColour = COLOR_PROGRESS;
    return p;
}

// The first step after identification. A work state that differs from the desired one is fixed
// first, then the clock is synced if the policy asks. Record parameters are then written when
// settings changed and read otherwise.
Step firstSettingsStep(const LoggerEntry& e, const LinkPolicy& policy) {
    if (e.record.workState != e.desiredWorkState)
        return Step::SetWorkState;
    if (policy.syncTime)
        return Step::SyncTime;
    return e.settingsChanged ? Step::WriteRecordParams : Step::ReadRecordParams;
}

// An edit goes straight to writing parameters unless the work state must be changed first.
Step settingsEditStep(const LoggerEntry& e) {
    return e.record.workState == e.desiredWorkState ? Step::WriteRecordParams : Step::SetWorkState;
}

// The write path is WriteRecordParams, WriteWirelessParams, then the read path. The read path is
// ReadRecordParams, ReadWirelessParams, ReadCurrentSample, then any uploads, DeleteHistory and the
// policy's afterDelete step. From SetWorkState, a pending reconfiguration skips the clock sync and
// goes straight to writing.
Step stepAfter(const LoggerEntry& e, const LinkPolicy& policy) {
    switch (e.step) {
        case Step::Identify:
            return firstSettingsStep(e, policy);
        case Step::SetWorkState:
            if (e.reconfigPending)
                return Step::WriteRecordParams;
            if (policy.syncTime)
                return Step::SyncTime;
            return e.settingsChanged ? Step::WriteRecordParams : Step::ReadRecordParams;
        case Step::SyncTime:
            return e.settingsChanged ? Step::WriteRecordParams : Step::ReadRecordParams;
        case Step::ReadRecordParams:
            return Step::ReadWirelessParams;
        case Step::WriteRecordParams:
            return Step::WriteWirelessParams;
        case Step::ReadWirelessParams:
            return Step::ReadCurrentSample;
        case Step::WriteWirelessParams:
            return Step::ReadRecordParams;
        case Step::ReadCurrentSample:
            return e.uploadPending ? Step::UploadPackage : Step::Idle;
        case Step::UploadPackage:
            // packageIndex is compared before any upload when packageTotal is 0, so a total of 0
            // leads straight to DeleteHistory.
            return e.record.packageIndex < e.record.packageTotal ? Step::UploadPackage
                                                                 : Step::DeleteHistory;
        case Step::DeleteHistory:
            return policy.afterDelete;
        case Step::Idle:
            break;
    }
    return Step::Idle;
}

Action onResponse(LoggerEntry& e, bool accepted, const LinkPolicy& policy) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return Action{};  // idle: nothing is awaited
    return accepted ? onAccepted(e, *row, policy) : onRefused(e, *row, policy);
}

// Called with the store's verdict for an action that was WaitForStore. Only Identify and
// UploadPackage steps produce one, so every step other than Identify is handled as a package here.
Action onStored(LoggerEntry& e, bool stored, const LinkPolicy& policy) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return Action{};
    // A logger the database does not know is dropped with the link's refused text. A known one
    // goes on to its first settings step.
    if (e.step == Step::Identify) {
        if (!stored) {
            Action a;
            a.kind = Action::Kind::Drop;
            a.line = textsOf(*row, policy).refused;
            a.colour = COLOR_FAILURE;
            return a;
        }
        answered(e);
        return sendStep(firstSettingsStep(e, policy));
    }
    // Clearing the package counters together with setting uploadPending makes the next current
    // sample plan a fresh upload of the whole history.
    if (!stored) {
        // Erasing the logger's memory now could lose these readings for good: the history
        // stays, and is uploaded again after the next current sample.
        answered(e);
        e.uploadPending = true;
        e.record.packageIndex = e.record.packageTotal = 0;
        Action a = sendStep(Step::Idle, "%s: store failed, history kept!", COLOR_FAILURE);
        return a;
    }
    // On the bus a stored package leaves retryCount as it was. The network starts its count over
    // after each package.
    if (policy.packageResetsRetries)
        answered(e);
    const Step next = stepAfter(e, policy);
    // The accepted text ("Upload finish!") is logged only when the last package is in and the
    // history is to be deleted.
    return sendStep(next, next == Step::DeleteHistory ? textsOf(*row, policy).accepted : nullptr);
}

Action onTimeout(LoggerEntry& e, const LinkPolicy& policy) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return Action{};
    Action a;
    a.next = e.step;
    // On the bus every time-out counts. kReconnectAfter misses on a step whose row has
    // fallsBackOnTimeout set restart the conversation at Identify with the count at 0.
    if (policy.link == Link::Serial) {
        a.kind = Action::Kind::Stay;
        a.line = textsOf(*row, policy).timeout;
        a.colour = COLOR_FAILURE;
        ++e.retryCount;
        // Reported once: only the time-out that brings the count to the limit does it.
        a.reportLost = e.retryCount == kLostAfter;
        if (row->fallsBackOnTimeout && e.retryCount >= kReconnectAfter) {
            e.retryCount = 0;
            a.kind = Action::Kind::Send;
            a.next = Step::Identify;
        }
        return a;
    }
    // The check resends a step that went unanswered; an answer still being judged (a refusal
    // that is waited out) does not count as a miss.
    if (!e.responseSeen)
        ++e.retryCount;
    e.responseSeen = false;
    // The network reports a lost logger and a dead logger at exact counts. A dead logger keeps its
    // step without a resend.
    a.reportLost = e.retryCount == kLostAfter;
    a.dead = e.retryCount == kDeadAfter;
    a.kind = a.dead ? Action::Kind::Stay : Action::Kind::Send;
    return a;
}

// An empty string when the step has no row or the link has no start text, as for network
// identification.
std::string startLine(const LoggerEntry& e, Link link) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return {};
    const char* format = row->texts[static_cast<int>(link)].start;
    if (format == nullptr)
        return {};
    char text[160];
    // The upload format takes four values (serial, package number, total, attempt), the others
    // take two. The format must match the branch chosen here. Text longer than 160 bytes is cut
    // off by snprintf.
    if (e.step == Step::UploadPackage) {
        std::snprintf(text, sizeof text, format, e.record.serialNumber, e.record.packageIndex + 1,
                      e.record.packageTotal, e.retryCount + 1);
    } else {
        std::snprintf(text, sizeof text, format, e.record.serialNumber, e.retryCount + 1);
    }
    return text;
}

// Stay, Drop and WaitForStore leave the step as it is. Dropping the entry and waiting on the store
// are for the caller to carry out.
void applyStep(LoggerEntry& e, const Action& action) {
    switch (action.kind) {
        case Action::Kind::Send:
        case Action::Kind::Await:
            e.step = action.next;
            break;
        case Action::Kind::Idle:
            e.step = Step::Idle;
            break;
        default:
            break;
    }
}

}  // namespace quenwick
