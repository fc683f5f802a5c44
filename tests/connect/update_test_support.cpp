/*
 * Builds firmware images for the update tests, points the process at a throwaway home and serves
 * downloads from an HTTP server on the loopback address. Tests register answers by path. A
 * connection then goes from onNewConnection to onReadable, which gathers and logs the request, and
 * on to answer, which writes the head and picks how the body leaves. The connections map ties a
 * socket to its progress and is looked up again on later signals and timers. All of this runs on
 * Qt signals, so an event loop must be turning.
 */
#include "update_test_support.h"

#include "protocol/qmf_file.h"
#include "protocol/vnp_version.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace updatetest {

vn::Version makeVersion(uint16_t productId, uint8_t major, uint8_t minor, uint8_t patch)
{
    vn::Version v;
    v.productId = productId;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

// A failed ASSERT returns from this helper only; the calling test carries on unless it checks for
// the failure.
void makeImage(const std::string &path, const vn::Version &version, const std::string &name,
               uint32_t dataSize)
{
    vn::QmfFile image;
    *image.version() = version;
    image.setName(name);
    std::vector<uint8_t> data(dataSize);
    for (uint32_t i = 0; i < dataSize; ++i)
        data[i] = uint8_t(i * 7);
    ASSERT_EQ(image.setData(data.data(), dataSize), 0);
    ASSERT_EQ(image.save(path), 0) << path;
}

void useHome(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    // Nothing here creates this folder, so the search for shared data does not find files
    // installed on the machine.
    qputenv("XDG_DATA_DIRS", QDir(home).filePath("empty-data-dirs").toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("Tonvale"));
    QCoreApplication::setApplicationName(QStringLiteral("Tonvale DSP"));
}

void pointUpdatesAt(const QString &home, const QUrl &base)
{
    QFile cfg(QDir(home).filePath("cfg.ini"));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write("[Options]\nremoteurl=" + base.toString().toUtf8() + "\n");
    // Closing flushes the text to disk before load reads the folder.
    cfg.close();
    AppOptions::instance()->setStringOptionIds({AppOptions::UpdateServerUrl});
    AppOptions::instance()->load(home);
    // Downloads start after a question unless a test says otherwise.
    AppSettings::instance()->setDownloadUpdatesAuto(false);
}

namespace {

// Serves both as the largest single write and as the backlog above which sendMore holds off.
constexpr qint64 Piece = 1024 * 1024;

// Generated bodies repeat one piece of varied bytes.
const QByteArray &generatedPiece()
{
    static const QByteArray piece = [] {
        QByteArray bytes(Piece, Qt::Uninitialized);
        for (qint64 i = 0; i < Piece; ++i)
            bytes[i] = char(i * 131 >> 3);
        return bytes;
    }();
    return piece;
}

} // namespace

struct HttpResponder::Connection
{
    QByteArray request;
    bool answered = false;
    // A generated body still being sent.
    qint64 generatedLeft = 0;
    // The part of a body sent in timed pieces that is still to go.
    QByteArray paced;
};

HttpResponder::HttpResponder()
{
    connect(&server, &QTcpServer::newConnection, this, &HttpResponder::onNewConnection);
    // Port 0 lets the system pick a free port, which base reads back. ADD_FAILURE is used because
    // ASSERT macros return, which a constructor does not allow.
    if (!server.listen(QHostAddress::LocalHost, 0))
        ADD_FAILURE() << "the test server cannot listen";
    json(QStringLiteral("/"), "{}");
}

HttpResponder::~HttpResponder()
{
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        // Must come before the delete: a socket closing during destruction would otherwise run the
        // disconnected handler and reach for an entry already freed.
        it.key()->disconnect(this);
        delete it.value();
    }
}

QUrl HttpResponder::base() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
}

QUrl HttpResponder::url(const QString &pathAndQuery) const
{
    return QUrl(base().toString() + pathAndQuery);
}

// Registering a path again replaces its earlier answer.
void HttpResponder::route(const QString &path, const Route &route)
{
    routes.insert(path, route);
}

void HttpResponder::json(const QString &path, const QByteArray &body)
{
    Route r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    route(path, r);
}

// Without contentLength the client learns the end of the body only from the connection closing.
void HttpResponder::file(const QString &path, const QByteArray &body, bool contentLength)
{
    Route r;
    r.body = body;
    r.contentLength = contentLength;
    route(path, r);
}

void HttpResponder::redirect(const QString &path, const QString &location, int status)
{
    Route r;
    r.status = status;
    r.headers = {{"Location", location.toUtf8()}};
    route(path, r);
}

void HttpResponder::status(const QString &path, int status)
{
    Route r;
    r.status = status;
    route(path, r);
}

void HttpResponder::stall(const QString &path)
{
    Route r;
    r.kind = Route::Stall;
    route(path, r);
}

void HttpResponder::remove(const QString &path)
{
    routes.remove(path);
}

// Targets keep their query and arrival order. Only an exact "/" is left out.
QStringList HttpResponder::requests() const
{
    QStringList result;
    for (const QString &entry : log) {
        if (entry != QLatin1String("/"))
            result.append(entry);
    }
    return result;
}

void HttpResponder::onNewConnection()
{
    // One signal may stand for several waiting connections, hence the loop.
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { sendMore(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Taking the entry out makes later lookups return null, which ends paced and generated
            // sending. The socket is still emitting here, so its own deletion is deferred.
            delete connections.take(socket);
            socket->deleteLater();
        });
    }
}

void HttpResponder::onReadable(QTcpSocket *socket)
{
    Connection *c = connections.value(socket);
    if (!c)
        return;
    c->request += socket->readAll();
    // A head can arrive in several reads, so nothing happens until its blank line is in; answered
    // keeps later bytes from triggering a second reply.
    if (c->answered || !c->request.contains("\r\n\r\n"))
        return;
    c->answered = true;
    const QList<QByteArray> requestLine = c->request.left(c->request.indexOf("\r\n")).split(' ');
    const QString target = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
    log.append(target);
    // For "GET /a?x=1 HTTP/1.1" the log gets "/a?x=1" while the route is looked up as "/a".
    const QString path = target.section(QLatin1Char('?'), 0, 0);
    if (routes.contains(path)) {
        // A copy, so changing or removing the route during the delay does not alter this answer.
        const Route route = routes.value(path);
        if (route.delayMs > 0) {
            QTimer::singleShot(route.delayMs, socket, [this, socket, route] { answer(socket, route); });
            return;
        }
        answer(socket, route);
    } else {
        Route missing;
        missing.status = 404;
        answer(socket, missing);
    }
}

void HttpResponder::answer(QTcpSocket *socket, const Route &route)
{
    if (route.kind == Route::Stall)
        return;
    Connection *c = connections.value(socket);
    const qint64 size = route.generatedSize >= 0 ? route.generatedSize : route.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\nConnection: close\r\n";
    for (const auto &header : route.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (route.contentLength)
        head += "Content-Length: " + QByteArray::number(size) + "\r\n";
    head += "\r\n";
    socket->write(head);
    // The head still announces the full size: a 1000-byte body with sentBeforeClose 100 promises
    // 1000 and delivers 100.
    if (route.kind == Route::CloseEarly) {
        socket->write(route.body.left(route.sentBeforeClose));
        socket->disconnectFromHost();
        return;
    }
    if (route.generatedSize >= 0) {
        c->generatedLeft = route.generatedSize;
        sendMore(socket);
        return;
    }
    if (route.pieceIntervalMs > 0 && route.pieceSize > 0) {
        c->paced = route.body;
        sendPiece(socket, route.pieceSize, route.pieceIntervalMs);
        return;
    }
    socket->write(route.body);
    socket->disconnectFromHost();
}

// Ten bytes in pieces of four go out as 4, 4 and 2, and the close follows the last piece without
// another wait.
void HttpResponder::sendPiece(QTcpSocket *socket, qint64 pieceSize, int intervalMs)
{
    Connection *c = connections.value(socket);
    if (!c)
        return;
    socket->write(c->paced.left(pieceSize));
    c->paced.remove(0, pieceSize);
    if (c->paced.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(intervalMs, socket,
                       [this, socket, pieceSize, intervalMs] { sendPiece(socket, pieceSize, intervalMs); });
}

// Called once by answer, then on each bytesWritten, so a huge body never sits in memory whole.
// Other answers leave generatedLeft at 0 and return at once. A body of 2.5 MiB goes as 1, 1 and
// 0.5 MiB.
void HttpResponder::sendMore(QTcpSocket *socket)
{
    Connection *c = connections.value(socket);
    if (!c || c->generatedLeft <= 0 || socket->bytesToWrite() > Piece)
        return;
    const qint64 length = std::min(Piece, c->generatedLeft);
    socket->write(generatedPiece().constData(), length);
    c->generatedLeft -= length;
    // disconnectFromHost lets the queued bytes drain before it closes.
    if (c->generatedLeft == 0)
        socket->disconnectFromHost();
}

} // namespace updatetest
