#pragma once

#include "ui/wizard/wizardpageframe.h"
#include "wizard/installflow.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// The wizard's third page: what will be installed (the core software and one
// resource pack per matching device) and where, as the install flow resolves it.
class InstallConfirmPage : public QWidget
{
    Q_OBJECT
public:
    explicit InstallConfirmPage(InstallFlow *flow, QWidget *parent = nullptr);

    InstallFlow *flow() const { return m_flow; }

    // Shows the flow's devices as chips.
    void rebuildDeviceChips();
    void browseInstallDirectory();
    // The folder dialog Browse opens (title, start folder -> choice); tests replace it.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &title, const QString &startFolder)>;
    void setFolderChooser(FolderChooser chooser) { m_folderChooser = std::move(chooser); }

    QLabel *statusLabel() const { return m_frame.status; }
    QPushButton *nextButton() const { return m_nextButton; }
    QPushButton *browseButton() const { return m_browseButton; }

signals:
    void backRequested();
    void nextRequested();

private:
    void buildLayout();
    void render();
    void showFolder(const QString &folder);
    void showNotice(InstallNotice notice, ErrorKind kind, const QString &detail);
    void setStatus(const QString &key, const QString &text, const QVariant &arg = QVariant());

    InstallFlow *m_flow;
    WizardPageFrame m_frame;
    QHBoxLayout *m_chipRow = nullptr;
    QLineEdit *m_pathEdit = nullptr;
    QPushButton *m_browseButton = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_nextButton = nullptr;
    FolderChooser m_folderChooser;
};
