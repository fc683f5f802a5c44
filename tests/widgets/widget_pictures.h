#pragma once

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>

// Saves what the widget shows as a PNG under the build folder, so a person
// can look at it.
inline bool saveWidgetPicture(QWidget &widget, const QString &name)
{
    const QString dir = QStringLiteral(TONVALE_WIDGET_PICTURE_DIR);
    QDir().mkpath(dir);
    return widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}
