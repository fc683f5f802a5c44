#pragma once

#include <QString>

class QWidget;

namespace vndsp::masternode {

// A path chosen in a save dialog, completed with the suffix its filter names
// (suffix without the dot) unless it already ends in it (withFileSuffix). The dialog asked about
// replacing only the name as typed, so a completed name that exists gets its
// own question; declined, the result is empty and nothing is written.
QString completedSavePath(QWidget *parent, const QString &path, const QString &suffix);

} // namespace vndsp::masternode
