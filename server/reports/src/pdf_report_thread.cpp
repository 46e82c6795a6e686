#include <filesystem>
#include <system_error>

#include "quenwick/db_connection.h"
#include "quenwick/pdf_report.h"
#include "quenwick/store_session.h"

namespace quenwick {

void PdfReportThread(ServerApp& app) {
    const std::string folder = reportFolder(app);
    // A folder that cannot be made shows up as failed tasks: their files cannot be opened.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    StoreSession store(app.database, app.databaseStatus, app.clock);
    const Claimant self{app.serverName, app.system.claimLeaseSeconds};
    while (!app.stopRequested.load()) {
        app.reportProgress.beat();
        if (DbConnection* db = store.get()) {
            const PdfTaskOutcome outcome = ProcessOnePdfTask(*db, folder, app.clock, app.log, self);
            if (outcome == PdfTaskOutcome::Finished)
                ++app.reportsFinished;
            else if (outcome == PdfTaskOutcome::Failed)
                ++app.reportsFailed;
        }
        // One task per second; the pause is cut into slices so that a stop is seen quickly.
        for (int slice = 0; slice < 10 && !app.stopRequested.load(); ++slice) {
            app.clock.sleepMs(100);
            app.reportProgress.beat();
        }
    }
}

}  // namespace quenwick
