#pragma once

#include "ui/wizard/wizardpageframe.h"
#include "wizard/installflow.h"

#include <QList>
#include <QWidget>

#include <functional>

class DownloadTaskRow;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

// The wizard's last page: shows the install flow's job (the core software
// through the manifest sync, the resource packs through the shared download
// manager) and forwards Previous, Pause and Cancel / Open Program to it.
class DownloadProgressPage : public QWidget
{
    Q_OBJECT
public:
    explicit DownloadProgressPage(InstallFlow *flow, QWidget *parent = nullptr);

    InstallFlow *flow() const { return m_flow; }
    // The prompt asked on a download issue (true = retry); tests replace it.
    using IssuePrompt = std::function<bool(QWidget *parent, bool storageFailure)>;
    void setIssuePrompt(IssuePrompt prompt) { m_issuePrompt = std::move(prompt); }
    // Starts the installed program; tests replace it.
    using ProgramLauncher = std::function<bool(const QString &executable)>;
    void setProgramLauncher(ProgramLauncher launcher) { m_launcher = std::move(launcher); }

    int progressValue() const;
    QString percentText() const;
    DownloadTaskRow *coreRow() const { return m_coreRow; }
    DownloadTaskRow *resourceRow() const { return m_resourceRow; }
    QLabel *statusLabel() const { return m_frame.status; }
    QPushButton *previousButton() const { return m_previousButton; }
    QPushButton *pauseButton() const { return m_pauseButton; }
    QPushButton *secondButton() const { return m_cancelButton; }
    QLabel *stepNumber(int step) const { return m_frame.stepNumbers[step - 1]; }

signals:
    void backRequested();
    void cancelRequested();
    void downloadsCompleted();

private:
    void buildLayout();
    void render();
    void renderTaskRows();
    void showNotice(InstallNotice notice, ErrorKind kind, const QString &detail);
    void onPreviousClicked();
    void onSecondButtonClicked();
    void setStatus(const QString &key, const QString &text, const QVariant &arg = QVariant());

    InstallFlow *m_flow;
    IssuePrompt m_issuePrompt;
    ProgramLauncher m_launcher;
    QList<DeviceCatalogEntry> m_shownDevices;
    int m_styledComplete = -1; // the second button's look: -1 not yet styled

    WizardPageFrame m_frame;
    QHBoxLayout *m_chipRow = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_percentLabel = nullptr;
    DownloadTaskRow *m_coreRow = nullptr;
    DownloadTaskRow *m_resourceRow = nullptr;
    QPushButton *m_previousButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};
