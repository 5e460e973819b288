#pragma once

// Plain stand-ins, of the sizes the pages lay out, for the painted wizard
// widgets and the help button that are still to come. Each keeps the name and
// the few calls the pages use, so the real widget can replace it unchanged.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

// Placeholder: the brand logo, drawn as the product name on a blue pill.
class BrandLogoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit BrandLogoWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Placeholder: the welcome page's start button, a plain styled button.
class StartButton : public QPushButton
{
    Q_OBJECT
public:
    explicit StartButton(QWidget *parent = nullptr);
};

// Placeholder: a combo box whose text is not yet centred.
class CenteredComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit CenteredComboBox(QWidget *parent = nullptr);
};

// Placeholder: the welcome side picture drawn scaled over the panel, left corners rounded.
class WelcomeSideImagePanel : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomeSideImagePanel(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Placeholder: a label that cuts long text instead of scrolling it.
class MarqueeLabel : public QLabel
{
    Q_OBJECT
public:
    explicit MarqueeLabel(QWidget *parent = nullptr);
    void setMarqueeText(const QString &text);
};

// Placeholder: a device picture scaled into its box, or a grey box without one.
class DeviceImageWidget : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceImageWidget(const QString &imagePath, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_imagePath;
};

// Placeholder: the icon of an install-content row (1 core software, 3 resource pack) as a lettered square.
class InstallContentIcon : public QWidget
{
    Q_OBJECT
public:
    explicit InstallContentIcon(int kind, QWidget *parent = nullptr);
    int kind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_kind;
};

// Placeholder: a task state shown as a coloured dot; repaints only on a change.
class TaskStateIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit TaskStateIndicator(QWidget *parent = nullptr);
    int state() const { return m_state; }
    void setState(int state);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_state = 0;
};

// Placeholder: the help button without its hover popups.
QPushButton *createHelpButton(QWidget *parent);
