/*
 * Keeps a list of registered LogObserver pointers and broadcasts each kind of log change to all of
 * them through the private each helper. Registration ignores duplicates. each walks a snapshot of
 * the list and skips any observer removed during the broadcast, so a callback may unregister
 * observers. setRealTimeActive broadcasts only when the flag actually changes.
 */
#include "sorvane/log_document.h"

#include <algorithm>

namespace sorvane {

void LogDocument::addObserver(LogObserver* observer) {
    // Adding a pointer that is already registered does nothing, so each observer receives every
    // notification once.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void LogDocument::removeObserver(LogObserver* observer) {
    // Erase-remove drops the pointer wherever it sits; removing a pointer that was never added
    // leaves the list unchanged.
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <class Call>
void LogDocument::each(Call call) {
    // A copy: an observer may open a message box whose event loop lets another view go.
    const std::vector<LogObserver*> observers = observers_;
    for (LogObserver* observer : observers) {
        // Checked against the live list, so an observer removed by an earlier callback in this
        // same broadcast is not called.
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end())
            call(*observer);
    }
}

void LogDocument::setRealTimeActive(bool active) {
    // Repeated calls with the current value notify nobody.
    if (active == realTimeActive_)
        return;
    realTimeActive_ = active;
    each([active](LogObserver& o) { o.realTimeChanged(active); });
}

void LogDocument::notifyLogReplaced() {
    each([](LogObserver& o) { o.logReplaced(); });
}

void LogDocument::notifySampleAppended() {
    each([](LogObserver& o) { o.sampleAppended(); });
}

void LogDocument::notifyUnitTitles(const std::array<std::string, 2>& titles) {
    each([&titles](LogObserver& o) { o.unitTitlesChanged(titles); });
}

void LogDocument::notifyHeaderChanged() {
    each([](LogObserver& o) { o.headerChanged(); });
}

void LogDocument::notifyViewChanged() {
    each([](LogObserver& o) { o.viewChanged(); });
}

void LogDocument::notifySampleSelected(const RowSelection& rows) {
    each([&rows](LogObserver& o) { o.sampleSelected(rows); });
}

void LogDocument::notifyFilesChanged() {
    each([](LogObserver& o) { o.filesChanged(); });
}

void LogDocument::notifyRealTimePolling() {
    each([](LogObserver& o) { o.realTimePolling(); });
}

}  // namespace sorvane
