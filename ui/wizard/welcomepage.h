#pragma once

#include <QWidget>

// Temporary stand-in for the install wizard: a plain window titled with the
// product's display name. The four-page wizard replaces it.
class WelcomePage : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomePage(QWidget *parent = nullptr);
};
