#pragma once
// Holds a store queue's thread in a job until the gate opens, so that what a test posts meanwhile
// waits in the queue together: a group, a deep queue, the order of what follows.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "quenwick/store_queue.h"

namespace quenwick::test {

class StoreGate {
public:
    /// Posts the job and waits, at most 20 s, until the store thread is in it.
    explicit StoreGate(StoreQueue& queue) {
        queue.post([state = state_](DbConnection*) {
            state->blocked = true;
            state->open.wait();
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!blocked() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    StoreGate(const StoreGate&) = delete;
    StoreGate& operator=(const StoreGate&) = delete;
    ~StoreGate() { open(); }

    /// True once the store thread waits at the gate.
    bool blocked() const { return state_->blocked.load(); }
    /// Lets the store thread go on.
    void open() {
        if (!opened_) {
            opened_ = true;
            state_->gate.set_value();
        }
    }

private:
    struct State {
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        std::atomic<bool> blocked{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool opened_ = false;
};

}  // namespace quenwick::test
