#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

// Answers the next modal message box from a timer, since exec() blocks the
// test: it polls for the active modal box, records what it showed, then
// clicks the button with the given text, or presses a key when keyToPress is set.
class ModalBoxDriver : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttonTexts;
        QString defaultButtonText;
        QString escapeButtonText;
        QList<QMessageBox::ButtonRole> roles;
    };

    // Answers up to `count` boxes in a row with the same action.
    ModalBoxDriver(const QString &buttonText, int count = 1, int keyToPress = 0)
        : m_buttonText(buttonText)
        , m_remaining(count)
        , m_key(keyToPress)
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QList<Seen> seen;
    // Called with the box just before it is answered.
    std::function<void(QMessageBox *)> beforeAnswer;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_lastBox || !box->isVisible())
            return;
        m_lastBox = box;
        Seen record;
        record.title = box->windowTitle();
        record.text = box->text();
        record.icon = box->icon();
        QAbstractButton *target = nullptr;
        for (QAbstractButton *button : box->buttons()) {
            record.buttonTexts << button->text();
            record.roles << box->buttonRole(button);
            if (button->text() == m_buttonText)
                target = button;
        }
        if (box->defaultButton())
            record.defaultButtonText = box->defaultButton()->text();
        if (box->escapeButton())
            record.escapeButtonText = box->escapeButton()->text();
        seen << record;
        if (beforeAnswer)
            beforeAnswer(box);
        if (m_key != 0)
            QTest::keyClick(box, Qt::Key(m_key));
        else if (target)
            target->click();
        else
            box->done(0); // unexpected box: close it so the test does not hang
        if (--m_remaining <= 0)
            m_timer.stop();
    }

    QString m_buttonText;
    int m_remaining;
    int m_key;
    QTimer m_timer;
    QPointer<QMessageBox> m_lastBox;
};
