#pragma once
// A store thread: runs database jobs and writes in the order they were posted, on one long-lived
// connection, so that the thread that posts them (the network worker) never waits on the
// database. A job that must report back posts its own completion to its caller.
//
// Writes are data (StoreWrite). One the database cannot take now is held, kept in the journal
// when the queue has one, and written when the database takes it again, in order. A newer update
// of a logger replaces the older one still waiting, so an outage's held writes grow with its
// readings and alarm rows, not with the polls.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quenwick/store_session.h"
#include "quenwick/store_write.h"
#include "quenwick/thread_progress.h"
#include "quenwick/write_journal.h"

namespace quenwick {

class StoreQueue {
public:
    /// Runs with the open connection, or with null while the database is unreachable.
    using Job = std::function<void(DbConnection* db)>;
    /// Told on the store thread whether a write that is tried once was stored.
    using Done = std::function<void(bool stored)>;

    StoreQueue(const DatabaseSettings& settings, DatabaseStatus& status, platform::Clock& clock)
        : status_(status), clock_(clock), session_(settings, status, clock) {}
    ~StoreQueue() { stop(); }
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    /// Before start: keep held writes in this file (created with its folder when needed).
    void setJournal(std::string path) {
        journal_ = std::make_unique<WriteJournal>(std::move(path));
    }
    /// Starts the thread. Writes an earlier run left in the journal are held first, before any
    /// posted since.
    void start();
    /// Runs the jobs still queued, tries the held writes once more, ends the thread and closes
    /// the connection. What is still held stays in the journal and is reported in one line.
    void stop();
    /// Asks the thread to end without waiting for it (stop then only joins).
    void requestStop();
    /// Any thread; never blocks on the database.
    void post(Job job);
    /// Any thread. A write that the database cannot take now is held with its original values.
    /// At most heldRowLimit readings and alarm rows are held; beyond that the oldest go with a
    /// red line.
    void postWrite(StoreWrite write);
    /// Any thread. Tried once (again at once when the connection was lost on the way), never
    /// held: for readings the logger still keeps, which it uploads again. done runs on the store
    /// thread.
    void postAttempt(StoreWrite write, Done done);
    /// Any thread. notice runs on the store thread once every write posted before it is written,
    /// held or given up; unlike a job it does not part the writes around it, which still go to
    /// the database together.
    void postNotice(std::function<void()> notice);

    /// Readings and alarm rows held for the database's return (read from any thread).
    std::size_t heldRows() const { return heldRows_.load(); }
    /// Writes of any kind held for the database's return.
    std::size_t heldWrites() const { return heldWrites_.load(); }
    /// For tests: a smaller bound than kHeldRowLimit.
    void setHeldRowLimit(std::size_t rows) { heldRowLimit_ = rows; }
    /// Before start: a bound of the journal's size other than kJournalLimitBytes.
    void setJournalLimit(std::uint64_t bytes) { journalLimit_ = bytes; }

    static constexpr std::size_t kHeldRowLimit = 20000;
    /// At most this many writes, or about this many readings, go to the database in one
    /// transaction.
    static constexpr std::size_t kGroupWrites = 500;
    static constexpr std::size_t kGroupRows = 5000;
    /// A queue this deep is a burst: once it is empty again, the memory it left free goes back.
    static constexpr std::size_t kBurstDepth = 250;
    /// Readings and alarm rows waiting in the queue itself (a database that is up but slow);
    /// beyond that the oldest go with a red line.
    static constexpr std::size_t kQueuedRowLimit = 100000;
    /// For tests: a smaller bound than kQueuedRowLimit.
    void setQueuedRowLimit(std::size_t rows) { queuedRowLimit_ = rows; }
    /// Jobs and writes queued or running.
    std::size_t pending();
    /// As pending, but read without the queue's lock (a report must never wait for it).
    std::size_t depth() const { return depth_.load(); }
    /// Readings the database has taken from this queue since it was made.
    std::uint64_t storedReadings() const { return storedReadings_.load(); }
    /// Readings and alarm rows given up: refused by the database, or the oldest dropped when a
    /// bound of the queue or of the held writes was reached.
    std::uint64_t droppedRows() const { return droppedRows_.load(); }
    /// The store thread's sign of life, for the watchdog.
    const ThreadProgress& progress() const { return progress_; }

private:
    struct Item {
        Job job;                          ///< a plain job
        std::optional<StoreWrite> write;  ///< a write
        Done done;                        ///< set for a write that is tried once
        std::function<void()> notice;     ///< a notice (postNotice), after the item's write
    };

    void run();
    static bool groupable(const Item& item);
    /// Store thread: the group's writes in one transaction; false when it could not be written
    /// as a whole (the database away or refusing one of them): nothing of it is stored then.
    bool writeGroup(std::list<Item>& group);
    /// Store thread: one job or write, held when the database cannot take it now, then the
    /// notice that goes with it.
    void runItem(Item& item);
    void runWrite(Item& item);
    /// A write taken out of the queue (replaced or dropped); a notice that went with it stays.
    std::list<Item>::iterator removeWrite(std::list<Item>::iterator item);
    /// Store thread: writes the held writes in order while the database takes them.
    void flushHeld(bool force);
    void hold(StoreWrite write);
    /// Store thread: says once when the journal stops taking the held writes.
    void noteJournal(const platform::Status& kept);
    /// Tries a write on the connection; a connection lost on the way is opened again and the
    /// write tried once more (its batch marker tells whether the first try was stored).
    WriteResult attempt(const StoreWrite& write);
    void dropOldest(std::size_t& dropped);
    void keepJournalBounded();
    void refused(const StoreWrite& write, const platform::Error& why);
    /// Puts write at the end of held_ in place of the held write it replaces.
    void appendHeld(StoreWrite write);
    static std::string waitingKey(const StoreWrite& write);
    /// Under lock_, before item leaves items_.
    void forgetWaiting(std::list<Item>::iterator item);
    /// Under lock_, after items_ or running_ changed.
    void updateDepth() {
        const std::size_t depth = items_.size() + running_;
        depth_.store(depth);
        deepest_ = std::max(deepest_, depth);
    }

    DatabaseStatus& status_;
    platform::Clock& clock_;
    StoreSession session_;        ///< store thread only
    std::list<StoreWrite> held_;  ///< store thread only
    /// The replaceable write of each logger and kind in held_ (store thread only).
    std::unordered_map<std::string, std::list<StoreWrite>::iterator> heldIndex_;
    std::unique_ptr<WriteJournal> journal_;  ///< store thread only once started
    std::uint32_t retryAfterMs_ = 0;         ///< store thread: back-off after a transient error
    std::uint32_t lastTryTick_ = 0;          ///< store thread
    bool transientLogged_ = false;           ///< store thread
    bool journalFailed_ = false;             ///< store thread
    std::atomic<std::size_t> heldRows_{0};
    std::atomic<std::size_t> heldWrites_{0};
    std::atomic<std::size_t> heldRowLimit_{kHeldRowLimit};
    std::atomic<std::size_t> depth_{0};
    std::atomic<std::uint64_t> storedReadings_{0};
    std::atomic<std::uint64_t> droppedRows_{0};
    std::uint64_t journalLimit_ = kJournalLimitBytes;
    std::mutex lock_;
    std::condition_variable wake_;
    std::list<Item> items_;
    /// The replaceable write of each logger and kind still waiting in items_: a fleet's updates
    /// each find the one they replace at once, not by a walk through the queue.
    std::unordered_map<std::string, std::list<Item>::iterator> waiting_;
    std::size_t queuedRows_ = 0;  ///< counted rows of the writes in items_
    std::size_t queuedRowLimit_ = kQueuedRowLimit;
    std::size_t running_ = 0;
    /// The deepest the queue has been since it was last empty after a burst.
    std::size_t deepest_ = 0;
    bool stopping_ = false;
    ThreadProgress progress_;
    std::thread thread_;
};

}  // namespace quenwick
