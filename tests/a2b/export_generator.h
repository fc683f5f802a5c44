#pragma once

// Descriptions grown from the compact export, for the tests and the
// benchmark of the import.

#include <QByteArray>

namespace a2btest {

// The compact export of tests/a2b/data: one master and one slave with every
// section.
QByteArray compactExport();
// The first element of that name in document, start tag to end tag; empty
// when there is none.
QByteArray elementText(const QByteArray &document, const QByteArray &name, qsizetype from = 0);
// The compact export grown to the given number of slaves (each a copy of its
// slave with that many peripherals) and network peripherals.
QByteArray generatedExport(int slaves, int peripheralsPerSlave, int networkPeripherals);

} // namespace a2btest
