#include "quenwick/store_queue.h"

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
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t StoreQueue::pending() {
    std::lock_guard lock(lock_);
    return jobs_.size() + running_;
}

void StoreQueue::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;  // stopping, and nothing left to store
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        job(session_.get());
        std::lock_guard lock(lock_);
        --running_;
    }
}

}  // namespace quenwick
