#pragma once

#include <QString>

namespace platform {

// Orders two texts with their runs of digits compared by value, so "file 10"
// comes after "file 9" and build "1.10" after "1.9"; leading zeros count for
// nothing. Other characters compare one by one, folded for case when `cs` is
// Qt::CaseInsensitive (the order a file manager shows). Negative, zero or
// positive like strcmp.
int compareNumeric(const QString& a, const QString& b, Qt::CaseSensitivity cs);

} // namespace platform
