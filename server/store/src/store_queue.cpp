#include "quenwick/store_queue.h"

#include "platform/free_memory.h"

#include <algorithm>
#include <chrono>

#include "quenwick/event_log.h"

namespace quenwick {

namespace {

// After a transient error on an open connection (a lock wait, a full table) the held writes are
// tried again after this long, doubled on each further failure up to the maximum.
constexpr std::uint32_t kFirstRetryMs = 1000;
constexpr std::uint32_t kMaxRetryMs = 30000;
// A write that takes this long (lock waits, a saturated disk) means the database is slow.
constexpr std::uint32_t kSlowWriteMs = 5000;
// Appended journal records are flushed to the disk at least this often.
constexpr std::size_t kSyncBatch = 64;

const char* whatOf(const StoreWrite& write) {
    switch (write.kind) {
        case WriteKind::Readings:
            return "readings";
        case WriteKind::AlarmRows:
            return "alarm e-mail";
        case WriteKind::Offline:
            return "offline mark";
        case WriteKind::Identity:
            return "identity";
        case WriteKind::RecordParams:
            return "record settings";
        case WriteKind::WirelessParams:
            return "wireless settings";
        case WriteKind::FrameCounts:
            return "frame counts";
        case WriteKind::LiveReading:
            return "live reading";
        case WriteKind::ConfigDone:
            return "settings confirmation";
        case WriteKind::Holding:
            return "holding";
    }
    return "write";
}

}  // namespace

void StoreQueue::start() {
    std::lock_guard lock(lock_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    if (journal_ && journal_->enabled()) {
        // Held before anything posted now: they were made first.
        std::vector<StoreWrite> left = journal_->load();
        for (StoreWrite& write : left)
            appendHeld(std::move(write));
        std::size_t rows = 0;
        for (const StoreWrite& write : held_)
            rows += write.countedRows();
        heldRows_ = rows;
        heldWrites_ = held_.size();
        noteJournal(journal_->rewrite(held_));
        if (!held_.empty()) {
            status_.log().appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                                       "Database: %zu held writes (%zu rows) read back from the "
                                       "journal.",
                                       held_.size(), rows);
        }
    }
    thread_ = std::thread([this] { run(); });
}

void StoreQueue::requestStop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void StoreQueue::stop() {
    requestStop();
    if (thread_.joinable())
        thread_.join();
    session_.close();
}

void StoreQueue::post(Job job) {
    {
        std::lock_guard lock(lock_);
        items_.push_back(Item{std::move(job), std::nullopt, nullptr});
        updateDepth();
    }
    wake_.notify_one();
}

std::string StoreQueue::waitingKey(const StoreWrite& write) {
    std::string key(1, static_cast<char>(write.kind));
    key += write.serialNumber;
    return key;
}

void StoreQueue::forgetWaiting(std::list<Item>::iterator item) {
    if (!item->write || item->done || !item->write->replaceable())
        return;
    if (const auto found = waiting_.find(waitingKey(*item->write));
        found != waiting_.end() && found->second == item)
        waiting_.erase(found);
}

void StoreQueue::postWrite(StoreWrite write) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(lock_);
        std::string key = write.replaceable() ? waitingKey(write) : std::string();
        if (!key.empty()) {
            // A newer state of the logger makes the one still waiting unnecessary; it goes to the
            // end, after the writes it must follow.
            if (const auto older = waiting_.find(key); older != waiting_.end()) {
                const auto item = older->second;
                waiting_.erase(older);
                removeWrite(item);
            }
        }
        queuedRows_ += write.countedRows();
        items_.push_back(Item{nullptr, std::move(write), nullptr});
        if (!key.empty())
            waiting_.emplace(std::move(key), std::prev(items_.end()));
        // A database that is up but slow must not let the queue grow without end.
        for (auto it = items_.begin(); queuedRows_ > queuedRowLimit_ && it != items_.end();) {
            const std::size_t rows = it->write && !it->done ? it->write->countedRows() : 0;
            if (rows == 0 || std::next(it) == items_.end()) {
                ++it;
                continue;
            }
            dropped += rows;
            forgetWaiting(it);
            it = removeWrite(it);
        }
        updateDepth();
    }
    droppedRows_ += dropped;
    if (dropped != 0) {
        status_.log().appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                                   "Database slow: %zu oldest readings dropped, the write queue "
                                   "is full!",
                                   dropped);
    }
    wake_.notify_one();
}

void StoreQueue::postAttempt(StoreWrite write, Done done) {
    {
        std::lock_guard lock(lock_);
        items_.push_back(Item{nullptr, std::move(write), std::move(done)});
        updateDepth();
    }
    wake_.notify_one();
}

void StoreQueue::postNotice(std::function<void()> notice) {
    {
        std::lock_guard lock(lock_);
        // Most often a write is last in the queue: the notice goes with it, to be given once
        // the write is through, and costs no node of its own.
        if (!items_.empty() && items_.back().write && !items_.back().notice) {
            items_.back().notice = std::move(notice);
        } else {
            Item item;
            item.notice = std::move(notice);
            items_.push_back(std::move(item));
        }
        updateDepth();
    }
    wake_.notify_one();
}

std::list<StoreQueue::Item>::iterator StoreQueue::removeWrite(std::list<Item>::iterator item) {
    queuedRows_ -= item->write->countedRows();
    if (!item->notice)
        return items_.erase(item);
    // The notice stays where it was: what came before it has still to be through.
    item->write.reset();
    item->done = nullptr;
    return std::next(item);
}

std::size_t StoreQueue::pending() {
    std::lock_guard lock(lock_);
    return items_.size() + running_;
}

WriteResult StoreQueue::attempt(const StoreWrite& write) {
    const WriteResult away{WriteOutcome::Retry, {kErrorNotOpen, "the database is unreachable"}};
    DbConnection* db = session_.get();
    if (db == nullptr)
        return away;
    const std::uint32_t began = clock_.tickMs();
    WriteResult result = ExecuteWrite(*db, status_.log(), write);
    WriteOutcome outcome = result.outcome;
    const std::uint32_t took = clock_.tickMs() - began;
    if (took >= kSlowWriteMs)
        status_.slow(took);
    else if (outcome == WriteOutcome::Stored)
        status_.notSlow();
    if (outcome == WriteOutcome::Retry && !db->isOpen()) {
        // The connection broke under the write, perhaps after the database took it: a new one
        // tries again at once, and the batch's marker keeps it from being stored twice.
        db = session_.get();
        if (db == nullptr)
            return away;
        result = ExecuteWrite(*db, status_.log(), write);
        outcome = result.outcome;
    }
    if (outcome != WriteOutcome::Retry)
        status_.statementSucceeded();  // the database took the write or judged it
    if (outcome == WriteOutcome::Stored && write.kind == WriteKind::Readings)
        storedReadings_ += write.samples.size();
    if (outcome == WriteOutcome::Refused)
        refused(write, result.error);
    return result;
}

void StoreQueue::refused(const StoreWrite& write, const platform::Error& why) {
    droppedRows_ += write.countedRows();
    if (write.kind == WriteKind::AlarmRows)
        return;  // the alarm rows name what was refused themselves
    if (write.kind == WriteKind::Holding)
        return;  // a holding not recorded costs the logger no reading, see HoldLogger's callers
    const std::string error = why.message.empty() ? std::string("refused") : why.message;
    if (write.countedRows() != 0) {
        status_.log().appendFormat(
            COLOR_FAILURE, LOG_SYSTEM, "Device [%s] %zu %s dropped, the database refused them: %s",
            write.serialNumber.c_str(), write.countedRows(), whatOf(write), error.c_str());
    } else {
        status_.log().appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                                   "Device [%s] %s dropped, the database refused it: %s",
                                   write.serialNumber.c_str(), whatOf(write), error.c_str());
    }
}

void StoreQueue::dropOldest(std::size_t& dropped) {
    // Only readings and alarm rows count; the newest write is kept whatever its size.
    for (auto it = held_.begin(); it != held_.end() && std::next(it) != held_.end(); ++it) {
        if (it->countedRows() == 0)
            continue;
        dropped += it->countedRows();
        droppedRows_ += it->countedRows();
        heldRows_ -= it->countedRows();
        held_.erase(it);
        heldWrites_ = held_.size();
        return;
    }
}

void StoreQueue::keepJournalBounded() {
    if (!journal_ || !journal_->enabled() || journal_->size() <= journalLimit_)
        return;
    // Replaced updates still take room in the file: a rewrite keeps only what is held.
    noteJournal(journal_->rewrite(held_));
    std::size_t dropped = 0;
    while (journal_->size() > journalLimit_ && heldRows_.load() != 0) {
        const std::size_t before = held_.size();
        dropOldest(dropped);
        if (held_.size() == before)
            break;
        noteJournal(journal_->rewrite(held_));
    }
    if (dropped != 0)
        status_.droppedWhileUnreachable(dropped);
}

void StoreQueue::noteJournal(const platform::Status& kept) {
    if (kept) {
        journalFailed_ = false;
        return;
    }
    // Once per stretch of failures: the writes are still held in memory, only a restart would
    // lose them now.
    if (!journalFailed_) {
        journalFailed_ = true;
        status_.log().appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                                   "Journal of held writes not kept, they are held in memory "
                                   "only: %s",
                                   kept.error().message.c_str());
    }
}

void StoreQueue::appendHeld(StoreWrite write) {
    std::string key = write.replaceable() ? waitingKey(write) : std::string();
    if (!key.empty()) {
        if (const auto older = heldIndex_.find(key); older != heldIndex_.end()) {
            held_.erase(older->second);
            heldIndex_.erase(older);
        }
    }
    held_.push_back(std::move(write));
    if (!key.empty())
        heldIndex_.emplace(std::move(key), std::prev(held_.end()));
}

void StoreQueue::hold(StoreWrite write) {
    if (journal_ && journal_->enabled()) {
        noteJournal(journal_->append(write));
        if (journal_->unsynced() >= kSyncBatch)
            journal_->sync();
    }
    heldRows_ += write.countedRows();
    appendHeld(std::move(write));
    heldWrites_ = held_.size();
    std::size_t dropped = 0;
    while (heldRows_.load() > heldRowLimit_.load()) {
        const std::size_t before = held_.size();
        dropOldest(dropped);
        if (held_.size() == before)
            break;
    }
    if (dropped != 0) {
        status_.droppedWhileUnreachable(dropped);
        if (journal_ && journal_->enabled())
            noteJournal(journal_->rewrite(held_));
    }
    keepJournalBounded();
}

void StoreQueue::flushHeld(bool force) {
    if (held_.empty())
        return;
    if (!force && retryAfterMs_ != 0 && clock_.tickMs() - lastTryTick_ < retryAfterMs_)
        return;
    // The last try at a stop uses a connection that is open; it does not wait for a host that
    // may not answer: the journal keeps what is left.
    if (force && session_.current() == nullptr)
        return;
    while (!held_.empty()) {
        DbConnection* db = session_.get();
        if (db == nullptr)
            return;  // still away: the session tries again after its interval
        const WriteResult result = attempt(held_.front());
        if (result.outcome == WriteOutcome::Retry) {
            if (session_.current() == nullptr)
                return;  // away: the session paces the attempts
            lastTryTick_ = clock_.tickMs();
            retryAfterMs_ =
                retryAfterMs_ == 0 ? kFirstRetryMs : std::min(retryAfterMs_ * 2, kMaxRetryMs);
            if (!transientLogged_) {
                transientLogged_ = true;
                status_.log().appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                                           "Database busy, %zu writes held and retried: %s",
                                           held_.size(), result.error.message.c_str());
            }
            return;
        }
        heldRows_ -= held_.front().countedRows();
        if (held_.front().replaceable()) {
            if (const auto indexed = heldIndex_.find(waitingKey(held_.front()));
                indexed != heldIndex_.end() && indexed->second == held_.begin())
                heldIndex_.erase(indexed);
        }
        held_.pop_front();
        heldWrites_ = held_.size();
    }
    retryAfterMs_ = 0;
    transientLogged_ = false;
    if (journal_)
        journal_->clear();
}

bool StoreQueue::groupable(const Item& item) {
    return item.write ? item.write->groupable() : !item.job;
}

bool StoreQueue::writeGroup(std::list<Item>& group) {
    if (std::none_of(group.begin(), group.end(), [](const Item& item) { return item.write; })) {
        for (Item& item : group)
            item.notice();  // what came before them is through
        return true;
    }
    flushHeld(false);
    if (!held_.empty())
        return false;  // the group waits behind what is held, one by one
    DbConnection* db = session_.get();
    if (db == nullptr)
        return false;
    std::vector<const StoreWrite*> writes;
    writes.reserve(group.size());
    std::size_t readings = 0;
    for (const Item& item : group) {
        if (!item.write)
            continue;  // a notice
        writes.push_back(&*item.write);
        if (item.write->kind == WriteKind::Readings)
            readings += item.write->samples.size();
    }
    const std::uint32_t began = clock_.tickMs();
    const platform::Status stored = ExecuteWriteGroup(*db, writes);
    const std::uint32_t took = clock_.tickMs() - began;
    if (took >= kSlowWriteMs)
        status_.slow(took);
    if (!stored)
        return false;
    if (took < kSlowWriteMs)
        status_.notSlow();
    status_.statementSucceeded();
    storedReadings_ += readings;
    for (Item& item : group) {
        if (item.done)
            item.done(true);
        if (item.notice)
            item.notice();
    }
    return true;
}

void StoreQueue::runItem(Item& item) {
    runWrite(item);
    if (item.notice)
        item.notice();  // what came before it, the item's own write too, is through
}

void StoreQueue::runWrite(Item& item) {
    if (item.job) {
        item.job(session_.get());
    } else if (!item.write) {
        // a notice alone
    } else if (item.done) {
        item.done(attempt(*item.write).outcome == WriteOutcome::Stored);
    } else {
        // Held writes go first, so that rows reach the database in the order they were made.
        flushHeld(false);
        if (!held_.empty()) {
            hold(std::move(*item.write));
        } else if (const WriteResult result = attempt(*item.write);
                   result.outcome == WriteOutcome::Retry) {
            if (session_.current() != nullptr) {
                if (!transientLogged_) {
                    transientLogged_ = true;
                    status_.log().appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                                               "Database busy, writes held and retried: %s",
                                               result.error.message.c_str());
                }
                lastTryTick_ = clock_.tickMs();
                retryAfterMs_ = kFirstRetryMs;
            }
            hold(std::move(*item.write));
        }
    }
}

void StoreQueue::run() {
    // Taken out of the queue node by node: a group holds no memory of its own.
    std::list<Item> group;
    for (;;) {
        progress_.beat();
        {
            std::unique_lock lock(lock_);
            if (items_.empty() && journal_)
                journal_->sync();  // nothing else arrived: what is held goes to the disk now
            if (held_.empty()) {
                progress_.setWaiting(true);
                wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
                progress_.setWaiting(false);
            } else {
                // Writes are held: look again now and then whether the database is back.
                wake_.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return stopping_ || !items_.empty(); });
            }
            if (items_.empty()) {
                if (stopping_) {
                    lock.unlock();
                    // A last try; what the database still does not take stays in the journal
                    // for the next start, and that must be seen.
                    flushHeld(true);
                    if (journal_)
                        journal_->sync();
                    if (!held_.empty()) {
                        status_.unstoredAtStop(heldRows_.load(), held_.size(),
                                               journal_ && journal_->enabled());
                    }
                    return;
                }
                lock.unlock();
                flushHeld(false);
                continue;
            }
            // The writes that follow one another at the front go to the database together, as
            // many as a group takes; anything else goes alone.
            std::size_t rows = 0;
            do {
                forgetWaiting(items_.begin());
                group.splice(group.end(), items_, items_.begin());
                const Item& taken = group.back();
                if (taken.write && !taken.done)
                    queuedRows_ -= taken.write->countedRows();
                if (taken.write)
                    rows += taken.write->samples.size();
            } while (groupable(group.front()) && !items_.empty() && groupable(items_.front()) &&
                     group.size() < kGroupWrites && rows < kGroupRows);
            running_ += group.size();
            updateDepth();
        }
        if (group.size() == 1 || !writeGroup(group)) {
            for (Item& item : group) {
                runItem(item);
                progress_.beat();
            }
        }
        progress_.beat();
        const std::size_t ran = group.size();
        group.clear();
        bool burstOver = false;
        {
            std::lock_guard lock(lock_);
            running_ -= ran;
            updateDepth();
            burstOver = items_.empty() && deepest_ >= kBurstDepth;
            if (burstOver)
                deepest_ = 0;
        }
        // The burst's writes, their queue nodes and statements are gone: the pages they leave
        // free go back to the system rather than stay with the server until the next burst.
        if (burstOver)
            platform::releaseFreeMemory();
    }
}

}  // namespace quenwick
