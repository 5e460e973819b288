#pragma once

class QPushButton;
class QWidget;

// The "help and feedback" pill at the bottom of a wizard sidebar, with the
// support-contact popups on hover. The caller centres it in its layout.
QPushButton *createHelpButton(QWidget *parent);
