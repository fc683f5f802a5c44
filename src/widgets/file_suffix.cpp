/*
 * Brings the suffix to its dotted form first, so "bin" and ".bin" both turn "tune" into
 * "tune.bin".
 */
#include "widgets/file_suffix.h"

QString withFileSuffix(const QString &path, const QString &suffix)
{
    const QString dotted = suffix.startsWith(QLatin1Char('.')) ? suffix : QLatin1Char('.') + suffix;
    if (path.isEmpty() || dotted.size() < 2 || path.endsWith(dotted, Qt::CaseInsensitive))
        return path;
    return path + dotted;
}
