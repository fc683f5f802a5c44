#pragma once

// Builds small A2B descriptions as the design tool lays them out: a valid
// minimal document by default, with each part replaceable by a test.

#include "export_generator.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class A2BNetwork;

namespace a2btest {

// A "Node" element; sections is the XML placed inside it.
QString masterNode(const QString &sections = {}, const QString &attributes = {});
QString slaveNode(const QString &sections = {}, const QString &attributes = {});
// The default node attributes: Type, ID, Source_ID and Part_number.
QString nodeAttributes(const QString &type, int id);

// Network_Configuration with its eight values; extra is placed after them.
QString networkConfiguration(int peripheralCount = 0, const QString &extra = {});
// A network peripheral element with index and the given children.
QString networkPeripheral(int index, const QString &children);
// The children of a peripheral setting its eleven values.
QString peripheralChildren(const QString &interfaceAttribute = QStringLiteral("I2C_interface_status"));

struct Description
{
    QString versionInfo;
    QString busProperties;
    QStringList nodes;
    QString commonConfig;
    QString networkConfiguration; // none by default
    QString root = QStringLiteral("Bus_Configuration");

    Description();
    QByteArray toXml() const;
};

// The Common_Config values the minimal document holds, as the codes the
// block carries, in order.
extern const unsigned char commonConfigCodes[10];

// The minimal document with extra inserted before the root's end tag.
QByteArray withTail(const QByteArray &extra);
// levels nested elements.
QByteArray nested(int levels);

struct NamedDocument
{
    const char *name;
    QByteArray document;
};
// Documents the check before the walk refuses with -5: broken, hostile or
// too deep.
std::vector<NamedDocument> malformedDocuments();

// Reads the document (document check included) into network; the result.
int read(const QByteArray &document, A2BNetwork &network);
// Reads and serializes through the import entry; the block, or none when
// either step failed (the result is stored in result when given).
std::optional<QByteArray> block(const QByteArray &document, int *result = nullptr);

} // namespace a2btest
