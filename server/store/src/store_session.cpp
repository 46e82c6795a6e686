/*
 * Hands out the open database connection, reopening it when closed or when a reopen is wanted.
 * After a failed open it returns nullptr until kReopenIntervalMs has passed, and it reports each
 * open's outcome to status_.
 */
#include "quenwick/store_session.h"

namespace quenwick {

DbConnection* StoreSession::get() {
    if (db_.isOpen() && !db_.reopenWanted())
        return &db_;
    // Closing first means a connection that asked for a reopen is really reopened and not reused.
    db_.Close();
    if (failedBefore_ && clock_.tickMs() - failedAt_ < kReopenIntervalMs)
        return nullptr;
    if (platform::Status opened = db_.Open(settings_); !opened) {
        failedBefore_ = true;
        failedAt_ = clock_.tickMs();
        status_.unreachable(opened.error().message.empty() ? "cannot connect"
                                                           : opened.error().message);
        return nullptr;
    }
    failedBefore_ = false;
    status_.reachable();
    db_.reportOutcomesTo(&status_);
    return &db_;
}

void StoreSession::close() {
    db_.Close();
    failedBefore_ = false;
}

}  // namespace quenwick
