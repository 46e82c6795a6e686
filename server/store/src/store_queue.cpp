#include "quenwick/store_queue.h"

#include <chrono>

namespace quenwick {

namespace {
thread_local StoreQueue* threadQueue = nullptr;
}  // namespace

StoreQueue* StoreQueue::ofThisThread() {
    return threadQueue;
}

StoreQueue::ThreadBinding::ThreadBinding(StoreQueue& queue) : previous_(threadQueue) {
    threadQueue = &queue;
}

StoreQueue::ThreadBinding::~ThreadBinding() {
    threadQueue = previous_;
}

void StoreQueue::start() {
    std::lock_guard lock(lock_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void StoreQueue::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    session_.close();
}

void StoreQueue::post(Job job) {
    {
        std::lock_guard lock(lock_);
        jobs_.push_back(Item{std::move(job), nullptr, 0});
    }
    wake_.notify_one();
}

void StoreQueue::postDurable(std::size_t rows, Write write) {
    {
        std::lock_guard lock(lock_);
        jobs_.push_back(Item{nullptr, std::move(write), rows});
    }
    wake_.notify_one();
}

void StoreQueue::hold(std::size_t rows, Write write) {
    held_.push_back(Held{rows, std::move(write)});
    heldRows_ += rows;
    std::size_t dropped = 0;
    while (heldRows_.load() > heldRowLimit_.load() && held_.size() > 1) {
        dropped += held_.front().rows;
        heldRows_ -= held_.front().rows;
        held_.pop_front();
    }
    if (dropped != 0)
        status_.droppedWhileUnreachable(dropped);
}

void StoreQueue::flushHeld() {
    while (!held_.empty()) {
        DbConnection* db = session_.get();
        if (db == nullptr || !held_.front().write(*db))
            return;  // still away (or gone again): the rest waits
        heldRows_ -= held_.front().rows;
        held_.pop_front();
    }
}

std::size_t StoreQueue::pending() {
    std::lock_guard lock(lock_);
    return jobs_.size() + running_;
}

void StoreQueue::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(lock_);
            if (held_.empty()) {
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            } else {
                // Writes are held: look again now and then whether the database is back.
                wake_.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return stopping_ || !jobs_.empty(); });
            }
            if (jobs_.empty()) {
                if (stopping_) {
                    lock.unlock();
                    // A last try; what the database still does not take is lost with the
                    // process, and that must be seen.
                    flushHeld();
                    if (heldRows_.load() != 0)
                        status_.unstoredAtStop(heldRows_.load());
                    return;
                }
                lock.unlock();
                flushHeld();
                continue;
            }
            item = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        if (item.job) {
            item.job(session_.get());
        } else {
            // Held writes go first, so that rows reach the database in the order they were made.
            flushHeld();
            DbConnection* db = held_.empty() ? session_.get() : nullptr;
            if (db == nullptr || !item.write(*db))
                hold(item.rows, std::move(item.write));
        }
        std::lock_guard lock(lock_);
        --running_;
    }
}

}  // namespace quenwick
