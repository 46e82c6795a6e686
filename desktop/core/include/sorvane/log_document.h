#pragma once
// The log the desktop shows and the views that show it. Whoever changes the log (a file loaded
// from the tree, a real-time run, a zoom on the plot) tells the document, and the document
// tells every registered observer; no view knows another view.

#include <array>
#include <string>
#include <vector>

#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"

namespace sorvane {

/// What a view of the log hears. Each call comes on the window thread, after the log changed.
class LogObserver {
public:
    virtual ~LogObserver() = default;
    /// The log was replaced or emptied: a file was loaded, a run started.
    virtual void logReplaced() {}
    /// A real-time run appended one sample.
    virtual void sampleAppended() {}
    /// New headings for the data list's columns 3 and 4 (SetColumnTitle with index 1 and 2).
    virtual void unitTitlesChanged(const std::array<std::string, 2>& titles) { (void)titles; }
    /// The logger's name or type changed while a run goes on.
    virtual void headerChanged() {}
    /// The plot's view changed (a zoom, a return to the whole log).
    virtual void viewChanged() {}
    /// A click on the plot selected a sample; the data-list rows it touches.
    virtual void sampleSelected(const RowSelection& rows) { (void)rows; }
    /// Files were written under the home's Files/ folder.
    virtual void filesChanged() {}
    /// A real-time run started or ended.
    virtual void realTimeChanged(bool active) { (void)active; }
    /// The run asks the logger for data: the plot takes no input until the run ends.
    virtual void realTimePolling() {}
};

class LogDocument {
public:
    LogDocument() = default;
    LogDocument(const LogDocument&) = delete;
    LogDocument& operator=(const LogDocument&) = delete;

    /// The log being shown: a loaded file or the running real-time acquisition.
    LoadedLog log;

    /// Observers are called in the order they registered; each removes itself before it goes.
    void addObserver(LogObserver* observer);
    void removeObserver(LogObserver* observer);

    /// Real-time acquisition running: the window keeps the Data Graphic tab and the Data List
    /// in front, and the list only grows.
    bool realTimeActive() const { return realTimeActive_; }
    void setRealTimeActive(bool active);

    void notifyLogReplaced();
    void notifySampleAppended();
    void notifyUnitTitles(const std::array<std::string, 2>& titles);
    void notifyHeaderChanged();
    void notifyViewChanged();
    void notifySampleSelected(const RowSelection& rows);
    void notifyFilesChanged();
    void notifyRealTimePolling();

private:
    template <class Call>
    void each(Call call);

    std::vector<LogObserver*> observers_;
    bool realTimeActive_ = false;
};

}  // namespace sorvane
