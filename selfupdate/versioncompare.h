#pragma once

#include <QString>

// Launcher versions are dotted decimal numbers ("10.25.6"), compared number
// by number; a missing number counts as 0 ("10.25" equals "10.25.0").

// true when text is such a version: digits and single dots, nothing else.
bool isDottedVersion(const QString& text);

// true only when both are dotted versions and candidate is the newer one.
bool isNewerVersion(const QString& candidate, const QString& current);
