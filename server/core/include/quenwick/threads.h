#pragma once
// The engines the start sequence launches. Each thread function runs until app.stopRequested is
// set and then returns.

#include "quenwick/server_app.h"

namespace quenwick {

/// One protocol step for one serial logger per pass.
void SerialPollingThread(ServerApp& app);
/// Opens the listening socket on networkPort; false when it cannot.
bool InitializeNetwork(ServerApp& app);
/// Closes what InitializeNetwork opened; safe when nothing is open.
void CloseNetwork(ServerApp& app);
/// Accepts network loggers and runs the network worker.
void NetworkAcceptThread(ServerApp& app);
/// Sends the queued alarm e-mails.
void AlarmEmailThread(ServerApp& app);
/// Renders the pending PDF reports.
void PdfReportThread(ServerApp& app);
/// Makes the alarm evaluation the observer of every decoded current sample.
void RegisterAlarmEvaluation(ServerApp& app);

}  // namespace quenwick
