#include "sorvane/realtime_run.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/clock.h"
#include "protocol/payloads.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/lls_writer.h"
#include "sorvane/log_document.h"

namespace sorvane {

namespace {

constexpr int kTickMs = 1000;

bool parseLeadingInt(const QString& text, long long& out) {
    const QByteArray bytes = text.trimmed().toLatin1();
    qsizetype i = 0;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    long long value = 0;
    const qsizetype firstDigit = i;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (bytes[i] - '0'), 1'000'000'000LL);
    if (i == firstDigit)
        return false;
    out = negative ? -value : value;
    return true;
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

RealTimeRun::RealTimeRun(LogDocument& document, LinkSession& session, Setup setup,
                         TimerFactory& timers, platform::Clock& clock, QObject* parent)
    : QObject(parent),
      document_(document),
      session_(session),
      setup_(std::move(setup)),
      clock_(clock),
      tickTimer_(timers.createTimer(false)) {
    tickTimer_->setCallback([this] { onTick(); });
    connect(&session_, &LinkSession::realTimeSample, this, &RealTimeRun::onSample);
    connect(&session_, &LinkSession::deviceInfoReceived, this,
            [this](const protocol::DeviceInfo& info, const QString&) { onDeviceInfo(info); });
    connect(
        &session_, &LinkSession::recordParamsReceived, this,
        [this](const protocol::RecordParams& params, quint32, quint32) { onRecordParams(params); });
}

RealTimeRun::~RealTimeRun() = default;

bool RealTimeRun::active() const {
    return document_.realTimeActive();
}

int RealTimeRun::refreshPeriodMs(const QString& intervalText) {
    long long seconds = 0;
    if (!parseLeadingInt(intervalText, seconds))
        seconds = kMinRefreshSeconds;
    seconds = std::clamp<long long>(seconds, kMinRefreshSeconds, kMaxRefreshSeconds);
    return static_cast<int>(seconds * 1000);
}

QString RealTimeRun::journalPath() const {
    return setup_.home() + QLatin1String(kJournalFileName);
}

QString RealTimeRun::home() const {
    const QString directory = setup_.home();
    return directory.endsWith(QLatin1Char('/')) ? directory.chopped(1) : directory;
}

void RealTimeRun::report(Problem problem, QString path, QString reason) {
    emit this->problem(Report{problem, std::move(path), std::move(reason)});
}

void RealTimeRun::recoverLeftOverJournal() {
    if (setup_.home().isEmpty())
        return;
    const auto recovered = recoverJournal(QFile::encodeName(journalPath()).toStdString(),
                                          QFile::encodeName(home()).toStdString());
    if (!recovered)
        return;
    recoveredFile_ = QFile::decodeName(QByteArray::fromStdString(*recovered));
    document_.notifyFilesChanged();
}

void RealTimeRun::start() {
    // The run before is kept until its file is written: its samples are not cleared and its
    // journal is not emptied while that fails.
    if (unsaved_ && !saveRun())
        return;
    LoadedLog& log = document_.log;
    log.clearSamples();
    tickTimer_->stop();
    session_.resetRealTime();
    document_.notifyLogReplaced();
    if (setup_.refreshInterval().isEmpty()) {
        report(Problem::NoRefreshInterval);
        return;
    }
    // The file's name comes from the samples' serial number and its format from the first
    // sample, never from the file shown before.
    run_ = JournalHeader{std::string(), log.loggerType, -1, log.isFahrenheit, log.loggerName};
    journalFailureShown_ = false;
    tickCounter_ = 0;
    session_.sendReadDeviceInfo();
    tickTimer_->start(kTickMs);
    emit started();
    document_.setRealTimeActive(true);

    // A journal left by a run that could not be saved gets another chance before a new one.
    recoverLeftOverJournal();
    journal_.setFailureHandler([this](int error) {
        QMetaObject::invokeMethod(
            this, [this, error] { reportJournalFailure(error); }, Qt::QueuedConnection);
    });
    if (!journal_.begin(QFile::encodeName(journalPath()).toStdString(), run_)) {
        const int error = errno;
        Report r{Problem::JournalUnavailable, journalPath(), QString(), journal_.beginFailure()};
        if (r.beginFailure != RealTimeJournal::BeginFailure::HeldElsewhere &&
            r.beginFailure != RealTimeJournal::BeginFailure::HoldsUnsaved)
            r.reason = errnoText(error);
        emit problem(r);
    }
}

void RealTimeRun::reportJournalFailure(int error) {
    if (journalFailureShown_ || !document_.realTimeActive())
        return;
    journalFailureShown_ = true;
    report(Problem::JournalWriteFailed, journalPath(), errnoText(error));
}

void RealTimeRun::onTick() {
    if (!session_.isOpen()) {
        tickTimer_->stop();
        report(Problem::PortClosed);
        return;
    }
    ++tickCounter_;
    if (tickCounter_ >= 3)
        tickTimer_->start(refreshPeriodMs(setup_.refreshInterval()));
    if (tickCounter_ == 1)
        session_.sendReadRecordParams();
    else
        session_.sendReadCurrentSample();
    document_.notifyRealTimePolling();
}

void RealTimeRun::onDeviceInfo(const protocol::DeviceInfo& info) {
    if (!document_.realTimeActive())
        return;
    document_.log.loggerType = info.loggerType & 7;
    run_.loggerType = document_.log.loggerType;
    updateUnits();
}

void RealTimeRun::onRecordParams(const protocol::RecordParams& params) {
    if (!document_.realTimeActive())
        return;
    LoadedLog& log = document_.log;
    // The name goes into the run's file as it is; "null" is only how a reader shows an empty one.
    log.loggerName = QString::fromStdU16String(params.name).toStdString();
    log.isFahrenheit = params.temperatureUnit == 1;
    run_.loggerName = log.loggerName;
    run_.isFahrenheit = log.isFahrenheit;
    updateUnits();
    document_.notifyHeaderChanged();
}

void RealTimeRun::updateUnits() {
    document_.notifyUnitTitles(document_.log.SetUnitTexts(setup_.language()));
}

void RealTimeRun::onSample(const QByteArray& record, int recordFormat, const QString& serial,
                           RecordAppend outcome) {
    if (!document_.realTimeActive())
        return;
    switch (outcome) {
        case RecordAppend::Stored:
            break;
        case RecordAppend::Full:
            // The buffer is full (the link has said so once): the run stops growing, and the
            // view keeps exactly what Stop will write.
            tickTimer_->stop();
            return;
        case RecordAppend::FormatChanged:
        case RecordAppend::UnsizedFormat:
            // One file holds one record size: the run ends with what it has.
            report(outcome == RecordAppend::FormatChanged ? Problem::RecordFormatChanged
                                                          : Problem::RecordFormatUnsized);
            stop();
            return;
    }
    LoadedLog& log = document_.log;
    log.fileName = serial.toStdString();
    log.recordFormat = recordFormat;
    // The run's folder and file are named from the serial number's bytes, as an upload's are:
    // the shown text loses what follows a NUL and bytes that are no text.
    run_.fileName = session_.serialNumberBytes();
    if (run_.fileName.empty())
        run_.fileName = log.fileName;
    run_.recordFormat = recordFormat;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(record.constData()),
                                 static_cast<std::size_t>(record.size()));
    if (journal_.active()) {
        journal_.setHeader(run_);
        if (!journal_.append(bytes))
            reportJournalFailure(journal_.writeError());
    }
    log.appendSample(bytes, recordFormat);
    document_.notifySampleAppended();
}

void RealTimeRun::stop() {
    tickTimer_->stop();
    if (document_.realTimeActive()) {
        unsaved_ = true;
        document_.setRealTimeActive(false);
    }
    if (unsaved_)
        saveRun();
    emit stopped();
}

bool RealTimeRun::saveRun() {
    const RecordBuffer& buffer = session_.recordBuffer();
    std::string serial = run_.fileName;
    if (serial.empty())
        serial = session_.serialNumberBytes();
    if (serial.empty() && buffer.used() == 0) {
        // No logger answered and nothing was recorded: there is no log to keep.
        journal_.discard();
        unsaved_ = false;
        return true;
    }
    // Header and records come from the same place: every record in the buffer has the format
    // the header states.
    const int format = buffer.recordFormat() >= 0 ? buffer.recordFormat() : run_.recordFormat;
    const LlsHeader header{run_.loggerType, std::max(format, 0), run_.isFahrenheit,
                           QString::fromStdString(run_.loggerName)};
    QString failedPath;
    QString reason;
    const QString written =
        writeLlsFile(home(), serial, clock_.now(), header, buffer.bytes(), &failedPath, &reason);
    if (written.isEmpty()) {
        // The run now lives only in memory and the journal: the journal must hold all of it
        // before the user is told, in case the program does not live to the next try.
        if (journal_.active())
            journal_.flush();
        lastRealTimeFile_.clear();
        report(Problem::FileNotWritten, failedPath, reason);
        return false;
    }
    journal_.discard();
    unsaved_ = false;
    lastRealTimeFile_ = written;
    document_.notifyFilesChanged();
    return true;
}

}  // namespace sorvane
