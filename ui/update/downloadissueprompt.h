#pragma once

class QWidget;

// The one question every window asks when the download keeps failing: retry or
// leave. Showing it makes this run's log stay. True when the user chose retry;
// Escape and the box's close button count as exit.
bool showDownloadIssuePrompt(QWidget *parent, bool storageFailure);

// The notice shown when the update's temporary files or its recorded state could
// not be cleaned up. One button; no log line.
void showCleanupFailedDialog(QWidget *parent);
