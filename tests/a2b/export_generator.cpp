/*
 * Grows the compact XML export into larger ones by plain text replacement, without an XML parser.
 * generatedExport cuts elements out with elementText, multiplies the indexed ones with repeated
 * and puts the result back where the original text stood. Each text searched for must therefore
 * still match the document byte for byte when its turn comes.
 */
#include "export_generator.h"

#include <QFile>
#include <QString>

namespace a2btest {

QByteArray compactExport()
{
    QFile file(QStringLiteral(TONVALE_TEST_DATA_DIR "/compact.xml"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray elementText(const QByteArray &document, const QByteArray &name, qsizetype from)
{
    // The name is matched as a prefix of what follows the bracket, so it may carry an attribute to
    // pick one element among several.
    const qsizetype start = document.indexOf("<" + name, from);
    if (start < 0)
        return {};
    // Only the part before the first space names the end tag: Node Type="Slave" ends at the next
    // end tag of Node. The element must not contain another of its own name.
    const QByteArray close = "</" + name.left(name.indexOf(' ') < 0 ? name.size() : name.indexOf(' ')) + ">";
    const qsizetype end = document.indexOf(close, start);
    return end < 0 ? QByteArray() : document.mid(start, end + close.size() - start);
}

// The element with its children index n renamed to each index in turn.
static QByteArray repeated(const QByteArray &element, const QString &pattern, int count)
{
    QByteArray result;
    for (int i = 0; i < count; ++i) {
        QByteArray copy = element;
        // Start and end tag are renamed together: for i = 2 both Peripheral_0_Config tags become
        // Peripheral_2_Config.
        copy.replace(pattern.arg(0).toUtf8(), pattern.arg(i).toUtf8());
        result += copy + '\n';
    }
    return result;
}

QByteArray generatedExport(int slaves, int peripheralsPerSlave, int networkPeripherals)
{
    QByteArray document = compactExport();
    const QByteArray originalSlave = elementText(document, "Node Type=\"Slave\"");
    // The peripherals are replaced in this copy; originalSlave stays untouched as the text to find
    // in the document.
    QByteArray slave = originalSlave;
    const QByteArray peripherals = elementText(slave, "Peripheral_Config");
    slave.replace(peripherals, QByteArrayLiteral("<Peripheral_Config Number_of_Peripherals=\"") +
                                   QByteArray::number(peripheralsPerSlave) + "\">\n" +
                                   repeated(elementText(peripherals, "Peripheral_0_Config"),
                                            QStringLiteral("Peripheral_%1_Config"), peripheralsPerSlave) +
                                   "</Peripheral_Config>");
    QByteArray slaveNodes;
    for (int i = 0; i < slaves; ++i)
        slaveNodes += slave + '\n';
    document.replace(originalSlave, slaveNodes);
    // The declared count has to agree with the slave nodes just inserted.
    document.replace("Num_of_Slave_Nodes=\"1\"", "Num_of_Slave_Nodes=\"" + QByteArray::number(slaves) + '"');

    const QByteArray networkList = elementText(document, "Network_Peripheral_Config");
    document.replace(networkList,
                     "<Network_Peripheral_Config>\n" +
                         repeated(elementText(networkList, "Network_Peripheral_0_Config"),
                                  QStringLiteral("Network_Peripheral_%1_Config"), networkPeripherals) +
                         "</Network_Peripheral_Config>");
    document.replace("Number_of_Peripheral_Devices=\"1\"",
                     "Number_of_Peripheral_Devices=\"" + QByteArray::number(networkPeripherals) + '"');
    return document;
}

} // namespace a2btest
