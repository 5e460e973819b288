#pragma once

#include <QString>

// Access rules of a folder, written as SDDL (the security descriptor text
// form of Windows). On Windows these are the folder's own discretionary
// access list (DACL); files on Linux carry no access list of this kind, so
// no folder ever matches a rule, nothing needs restoring, and applying one
// is refused with NotSupported.
//
// Results are Windows error codes.

// Whether the folder's access list is protected (does not inherit) and holds
// exactly the entries of sddl's access list: the same number of
// access-allowed entries, each matched one-to-one by flags, size, account
// and rights, generic rights compared in their file form. *matches is false
// for any other list.
[[nodiscard]] int folderHasExactAccess(const QString &path, const QString &sddl, bool *matches);

// Gives the folder the access list a new folder would inherit from its
// parent (container inheritance, automatic inheritance, this process's
// token) and lets it inherit again. 1336 (invalid access list) when no such
// list comes out.
[[nodiscard]] int restoreInheritedFolderAccess(const QString &path);

// Replaces the folder's access list by sddl's, protected when sddl says "P"
// (how an installer locks a folder down).
[[nodiscard]] int applyFolderAccess(const QString &path, const QString &sddl);

// The folder's access list as SDDL ("D:..."), empty when it cannot be read.
QString folderAccessText(const QString &path);

// Lets only the user this process runs as open the file at path: on Windows a
// protected access list with one entry, full access for that user; on Linux
// read and write for the owner alone. For secrets such as a signing key.
[[nodiscard]] int restrictFileToCurrentUser(const QString &path);
