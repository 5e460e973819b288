#pragma once

#include <QString>

// Links for the tests of the path rules, as the system under test shows them
// to the program: on Linux a symbolic link; on Windows a symbolic link
// (makeSymbolicLink), or a junction for a folder where symbolic links need a
// privilege the test does not have. Wine makes neither (its CreateSymbolicLinkW does nothing), but it
// shows a Linux symbolic link to a folder as a reparse point: under Wine the
// link is made on the Linux side.
//
// True when the entry at link is a link the program sees as one (a reparse
// point, on Windows). False with the reason in *why otherwise, which on
// Windows a test reports as its skip: Wine shows a Linux link to a file as
// the file and one to nothing as nothing, so such links are not made there.
bool makeLink(const QString &target, const QString &link, QString *why = nullptr);
