#pragma once

#include <QString>

// The one rule for completing the name of a file being saved: the suffix is
// appended unless the name already ends in it, in any case. A dot elsewhere
// in the name ("a2b v1.2", "Golf 7.5") is no suffix. The suffix may be given
// with or without its dot; an empty path or suffix leaves the path as it is.
QString withFileSuffix(const QString &path, const QString &suffix);
