#pragma once

// Readers of one "Node" element's sections, after the description reader has
// taken the node's attributes. Each child element of the node is handed to
// its section reader by name; a name without a reader is not skipped, so
// reading goes on inside it.

#include <QObject>

class QXmlStreamReader;
struct A2BMasterNodeConfig;
struct A2BSlaveNodeConfig;

class A2BXMLMasterParser : public QObject
{
    Q_OBJECT

public:
    explicit A2BXMLMasterParser(QObject *parent = nullptr);

    // With the reader on the "Node" start element: 1 or the first failing
    // section's result.
    int readNode(A2BMasterNodeConfig &record, QXmlStreamReader &reader) const;
};

class A2BXMLSlaveParser : public QObject
{
    Q_OBJECT

public:
    explicit A2BXMLSlaveParser(QObject *parent = nullptr);

    int readNode(A2BSlaveNodeConfig &record, QXmlStreamReader &reader) const;
};
