#pragma once

// The A2B import: an exported network description (XML from the design tool)
// in, the device's configuration block out, written as an image file that the
// bus test form then flashes. Every outcome is an int: 1, or a negative code
// whose message resultText gives.

#include <QObject>
#include <QString>

#include <memory>

class QByteArray;
class A2BParserPrivate;

class A2BParser : public QObject
{
    Q_OBJECT

public:
    // Largest description accepted; the largest network the device takes is
    // about 170 KB of XML.
    static constexpr qint64 maxFileSize = 8 * 1024 * 1024;
    static constexpr const char *imageName = "A2B Network Settings";

    explicit A2BParser(QObject *parent = nullptr);
    ~A2BParser() override;

    // Reads the file into a new network and keeps its block: 1 or a negative
    // code. A file that cannot be opened changes nothing (-7); any later
    // failure drops the kept block, so a stale one is never written.
    int parseFile(const QString &path);
    // parseFile after the file is read: the same steps and state changes on
    // the bytes (-5 above maxFileSize).
    int parseDocument(const QByteArray &document);

    // Writes the kept block as an image file: 1, -7 when it cannot be saved
    // (the target then stays as it was), -8 for a block of the wrong size,
    // -9 before any successful read.
    int writeImageFile(const QString &path, quint32 address, quint16 productId);

    // The kept block; empty before a successful read.
    QByteArray block() const;

    static QString resultText(int code);

private:
    std::unique_ptr<A2BParserPrivate> d;
};
