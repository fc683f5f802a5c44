/*
 * Asks the update server about firmware, the program and support pages, and turns the answers into
 * states, availabilities and dialogs. issueRequest probes the connection, then sends one request
 * and parks at most one more; fetchManifestReply takes the finished reply, follows or refuses a
 * redirect, judges the JSON and leads to a download, a message or the idle state. These steps
 * share the current reply, its body, the waiting URL and the request flags. UpdateDeviceLink
 * supplies the device through callbacks, so each comparison uses its current version and recovery
 * flag.
 */
#include "connect/update_checker.h"

#include "base/debug_trace.h"
#include "connect/abstract_connect.h"
#include "connect/abstract_vnp_connect.h"
#include "connect/maker_site.h"
#include "connect/update_checker_p.h"
#include "model/dsp_model.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

using vndsp::connect::FlashFileCheckStatus;
using vndsp::model::DspModel;

namespace {

UpdateChecker *g_updateChecker = nullptr;
// Read when instance() makes the checker, so a link installed later affects only a checker made
// after that one is destroyed.
UpdateDeviceLink g_defaultLink;

constexpr int MaxRedirects = 5;

// Update replies are small JSON documents; a larger one is refused as soon
// as its announced size or its unread part passes this, so that a hostile
// or broken server cannot fill the memory or hold the GUI thread in parsing.
constexpr qint64 MaxReplySize = qint64(4) << 20;
// The probe only asks whether an answer starts; this is all of it Qt keeps.
constexpr qint64 ProbeBufferSize = 4096;

// Lets an address with an explicit standard port match one without: http with port 80 and http
// with none both give 80. Other schemes give -1, QUrl's own answer for a missing port.
int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : url.scheme() == QLatin1String("http") ? 80 : -1;
}

const QString &updateTitle()
{
    static const QString title = QCoreApplication::translate("UpdateChecker", "Firmware Update");
    return title;
}

QString versionText(const vn::Version &version)
{
    return QString::fromStdString(version.toString());
}

} // namespace

// --- QNetworkReplyTimeout

QNetworkReplyTimeout::QNetworkReplyTimeout(QNetworkReply *reply)
    : QObject(reply)
{}

// This object is a child of the reply it watches, so it dies with the reply and a late shot cannot
// reach a deleted one.
void QNetworkReplyTimeout::timeout()
{
    auto *reply = qobject_cast<QNetworkReply *>(parent());
    if (reply && reply->isRunning())
        reply->abort();
}

// --- UpdateCheckerPrivate: requests

UpdateCheckerPrivate::UpdateCheckerPrivate(UpdateChecker *q, const UpdateDeviceLink &link,
                                           QWidget *dialogParent)
    : link(link)
    , dialogParent(dialogParent)
    , q(q)
{
    replyTimer.setSingleShot(true);
    programFirmwareFolder =
        QStringLiteral("%1/../%2").arg(QCoreApplication::applicationDirPath(), QStringLiteral("firmware"));
}

UpdateCheckerPrivate::~UpdateCheckerPrivate()
{
    // abort emits finished at once, which would call fetchManifestReply on a checker being
    // destroyed, so the connections to q go first.
    if (reply) {
        reply->disconnect(q);
        reply->abort();
        reply->deleteLater();
    }
}

// Read anew for each use, so a changed option takes effect with the next request and the next
// judgement of an address.
QUrl UpdateCheckerPrivate::baseUrl() const
{
    QString base = AppOptions::instance()->stringOption(AppOptions::UpdateServerUrl);
    if (base.isEmpty())
        base = QString::fromLatin1(MakerSite::updateServerBase);
    return QUrl(base, QUrl::TolerantMode);
}

// Accepts https on any host, and otherwise only the scheme, host and port of the configured base.
// It judges both redirect targets and the image address in a release reply.
bool UpdateCheckerPrivate::isTrustedTarget(const QUrl &url) const
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    const QUrl base = baseUrl();
    return url.scheme() == base.scheme() && url.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort(url)) == base.port(defaultPort(base));
}

// -1 means that no length was announced. It cannot exceed the limit, so such a reply is judged by
// the bytes that arrive.
qint64 announcedSize(const QNetworkReply *reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 307 || status == 308;
}

// Each redirect seen here counts as a hop, so call it once per reply. target is set on refusal
// too, for the caller's trace. With MaxRedirects at 5, the fifth hop is followed and the sixth
// refused.
UpdateCheckerPrivate::Redirect UpdateCheckerPrivate::redirectOf(QNetworkReply *reply, QUrl &target,
                                                                QNetworkReply::NetworkError &refusal)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!isRedirectStatus(status))
        return Redirect::None;
    // The raw header: Qt's parsed form drops relative addresses.
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")), QUrl::TolerantMode);
    target = reply->url().resolved(location);
    if (++redirects > MaxRedirects) {
        refusal = QNetworkReply::TooManyRedirectsError;
        return Redirect::Refused;
    }
    // An empty Location resolves to the reply's own address, which would be requested again, so
    // the header itself is tested.
    if (location.isEmpty() || !isTrustedTarget(target)) {
        refusal = QNetworkReply::InsecureRedirectError;
        return Redirect::Refused;
    }
    return Redirect::Follow;
}

QNetworkReply *UpdateCheckerPrivate::get(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects are judged by redirectOf, not followed by Qt.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return networkManager.get(request);
}

// Makes url the current request with a fresh body, flags and time limit. reply must be null on
// entry, as the pointer is overwritten. The redirect count is left to the caller, because a
// followed redirect must keep it.
void UpdateCheckerPrivate::sendRequest(const QUrl &url)
{
    reply = get(url);
    replyFinished = false;
    replyTooLarge = false;
    replyBody.clear();
    // Qt holds no more than this unread; what arrives is taken at once, so a
    // reply beyond the limit is seen here however Qt splits its reading.
    reply->setReadBufferSize(MaxReplySize + 1);
    QNetworkReply *sent = reply;
    const auto checkSize = [this, sent] {
        // A reply already taken by fetchManifestReply is no longer the current one, and its late
        // signals must not add to the next reply's body.
        if (replyTooLarge || sent != reply)
            return;
        replyBody += sent->readAll();
        // The limit is 4194304 bytes. An announced length of 5000000 is refused as soon as the
        // headers arrive; without a length, the reply is refused once the gathered body passes the
        // limit.
        if (announcedSize(sent) > MaxReplySize || replyBody.size() > MaxReplySize) {
            replyBody.clear();
            replyTooLarge = true;
            // Not from inside the reply's signal: the abort finishes it at once.
            QMetaObject::invokeMethod(sent, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    QObject::connect(sent, &QNetworkReply::metaDataChanged, q, checkSize);
    QObject::connect(sent, &QNetworkReply::readyRead, q, checkSize);
    // Starting the timer again gives each hop of a redirect the full time.
    replyTimer.start(timings.reply);
    QObject::connect(reply, &QNetworkReply::finished, q, &UpdateChecker::fetchManifestReply);
}

// Waits in a local event loop, so timers and queued slots can run before it returns. Any bytes
// count as an answer, an error page included, while an answer without a body counts as none.
bool UpdateCheckerPrivate::checkInternet()
{
    QNetworkAccessManager manager;
    QNetworkRequest request(baseUrl());
    QNetworkReply *probe = manager.get(request);
    probe->setReadBufferSize(ProbeBufferSize);
    auto *timeout = new QNetworkReplyTimeout(probe);
    QTimer::singleShot(timings.probe, timeout, &QNetworkReplyTimeout::timeout);
    QEventLoop loop;
    // The first bytes answer the question; the rest of the page is not waited for.
    QObject::connect(probe, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(probe, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
    // Signals emitted before the loop runs would not end it, so it is entered only while nothing
    // has come and the probe is still running.
    if (!probe->isFinished() && probe->bytesAvailable() == 0)
        loop.exec();
    const bool answered = probe->bytesAvailable() > 0;
    // The timeout object is a child of the probe. Deleted first, it leaves its parent; in the
    // other order it would be deleted twice.
    delete timeout;
    delete probe;
    return answered;
}

// Type 1 asks for support information, 2 for the program and any other value for the device's
// firmware. A support request changes the download state but sets no checking state, which
// onReplyTimeout relies on to tell it from a check.
void UpdateCheckerPrivate::issueRequest(int type)
{
    q->setDownloadState(UpdateChecker::FetchingInfo);
    if (!checkInternet()) {
        onError(UpdateChecker::NoInternet, 0, QString());
        return;
    }
    const char *endpoint = "firmware_update_info";
    ushort productId = DspModel::instance()->product();
    if (type == 1) {
        endpoint = "product_support_info";
    } else if (type == 2) {
        q->setState(UpdateChecker::CheckingApp);
        productId = appProductId;
    } else {
        q->setState(UpdateChecker::CheckingFirmware);
    }
    const QUrl url = q->requestUrl(endpoint, productId);
    // One request is in flight and one more may wait in pendingUrl, which fetchManifestReply sends
    // after taking the current body. A third is traced and dropped.
    if (!reply) {
        redirects = 0;
        sendRequest(url);
    } else if (pendingUrl.isEmpty()) {
        pendingUrl = url;
    } else {
        debugTrace(q, "Cannot issue remote request: " + url.toString().toStdString());
    }
}

void UpdateCheckerPrivate::onReplyTimeout()
{
    if (replyFinished || !reply)
        return;
    // Read before the abort, because the handling of finished runs inside it and can change the
    // state.
    const bool checking = state == UpdateChecker::CheckingFirmware || state == UpdateChecker::CheckingApp;
    replyFinished = true;
    // The abort delivers finished at once; fetchManifestReply then finds the
    // reply closed and only finishes the request.
    reply->abort();
    reply = nullptr;
    // A timeout outside a check, such as that of a support request sent while idle, brings no
    // error message.
    if (checking)
        onError(UpdateChecker::NetworkTimeout, 0, QString());
    else
        q->setState(UpdateChecker::Idle);
}

// A program check asked for during another request starts here, with appRequest set first so that
// its reply is judged as the program's. If the request that ended was itself the program's, only
// the flag is cleared.
void UpdateCheckerPrivate::finishRequest()
{
    if (appRequest) {
        appRequest = false;
    } else if (pendingAppCheck) {
        appRequest = true;
        pendingAppCheck = false;
        issueRequest(2);
    }
}

// The meaning of detail depends on code: Qt's network error number, the host's code or a
// FlashFileCheckStatus. text is used only for host errors. Quiet mode holds back the warning and
// the support message, but the states still change.
void UpdateCheckerPrivate::onError(int code, int detail, QString text)
{
    networkManager.clearAccessCache();
    // Going idle resets the download state to NothingToReport, so the error is set after it; in
    // the other order it would be lost.
    q->setState(UpdateChecker::Idle);
    q->setDownloadState(UpdateChecker::DownloadState(code));

    QString message =
        QCoreApplication::translate("UpdateChecker", "Could not perform online firmware update.");
    message += QLatin1String("\n\n");
    switch (code) {
    case UpdateChecker::NoInternet:
        message += QCoreApplication::translate("UpdateChecker", "You are not connected to the internet");
        break;
    case UpdateChecker::NetworkTimeout:
        message += QCoreApplication::translate("UpdateChecker",
                                               "Unable to reach the update server. Please try again later.");
        break;
    case UpdateChecker::NetworkError:
        message += QCoreApplication::translate("UpdateChecker", "Unable to reach the update server.");
        message += QLatin1Char('\n');
        message += QCoreApplication::translate("UpdateChecker", "Code: %1").arg(detail);
        break;
    case UpdateChecker::MalformedReply:
        message += QCoreApplication::translate("UpdateChecker", "Malformed response received from the host.");
        break;
    case UpdateChecker::FileSizeError:
        message +=
            QCoreApplication::translate("UpdateChecker", "The download was empty or could not be stored.");
        break;
    // showFlashFileStatus gets the status of the image check and the text built so far. This path
    // returns before the quiet test at the end.
    case UpdateChecker::VerificationError:
        message +=
            QCoreApplication::translate("UpdateChecker", "Error verifying the downloaded firmware update.");
        message += QLatin1String("\n\n");
        showFlashFileStatus(FlashFileCheckStatus(detail), message);
        return;
    case UpdateChecker::HostError:
        // Code -3 comes from the host, or from fetchManifestReply for a reply with an "error"
        // field. It brings the support message instead of a code, and the download state returns
        // to NothingToReport.
        if (detail == -3) {
            if (!quiet) {
                showSupportMessage(
                    QCoreApplication::translate("UpdateChecker", "Could not perform online firmware update."),
                    QString());
            }
            q->setDownloadState(UpdateChecker::NothingToReport);
            return;
        }
        message += QCoreApplication::translate("UpdateChecker", "Error received from the host.");
        message += QLatin1Char('\n');
        message += QCoreApplication::translate("UpdateChecker", "Code: %1 [%2]").arg(detail).arg(text);
        break;
    default:
        break;
    }
    if (!quiet)
        Dialogs::warning(dialogParent, updateTitle(), message);
}

// text is taken as plain lines and tail as rich text, since only text has its newlines turned into
// breaks. quiet is not looked at here, so a caller that must stay silent tests it first.
void UpdateCheckerPrivate::showSupportMessage(QString text, QString tail)
{
    // Callers compose plain lines; the box is rich text.
    text.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    text += QLatin1String("<br><br>");
    text += QCoreApplication::translate("UpdateChecker", "Please check ");
    text += QStringLiteral(
                "<a href=\"%1\"><span style=\"text-decoration: underline; color:#dbdbdb;\">%2</span></a>")
                .arg(QString::fromLatin1(MakerSite::address), QString::fromLatin1(MakerSite::domain));
    text +=
        QCoreApplication::translate("UpdateChecker", " for support and downloads for the latest software.");
    text += tail;
    Dialogs::MessageRequest request;
    request.parent = dialogParent;
    request.icon = QMessageBox::Information;
    request.title = updateTitle();
    request.text = text;
    request.buttons = QMessageBox::Ok;
    request.richText = true;
    Dialogs::message(request);
}

// --- UpdateCheckerPrivate: the device

vndsp::connect::FlashFileDevice UpdateCheckerPrivate::device() const
{
    // Asked anew on each call. Without a callback the defaults apply: product id 0 and no
    // recovery.
    return link.device ? link.device() : vndsp::connect::FlashFileDevice{};
}

bool UpdateCheckerPrivate::deviceOlderThan(const vn::Version &version) const
{
    return device().firmwareVersion < version;
}

bool UpdateCheckerPrivate::recovery() const
{
    return device().recovery;
}

FlashFileCheckStatus UpdateCheckerPrivate::checkFlashFile(const QString &path, vn::Version &version,
                                                          vn::Version &minimum) const
{
    return vndsp::connect::checkFlashFile(path.toStdString(), device(), version, minimum);
}

// --- UpdateDeviceLink

UpdateDeviceLink UpdateDeviceLink::over(vndsp::connect::AbstractVnpConnect *connection)
{
    // The callbacks can outlive the connection, so they hold a guarded pointer. Once the
    // connection is deleted, device gives the defaults, flashFile gives false and watchFlashEnd
    // connects nothing.
    const QPointer<vndsp::connect::AbstractVnpConnect> guarded(connection);
    UpdateDeviceLink link;
    link.connection = connection;
    link.device = [guarded] {
        return guarded ? guarded->flashFileDevice() : vndsp::connect::FlashFileDevice{};
    };
    link.flashFile = [guarded](const std::string &imagePath) {
        return guarded && guarded->flashFile(imagePath);
    };
    // The queued connections run ended in context's thread and go away with context. Nothing here
    // limits ended to one call per flash, so it must bear repeated calls; the checker's own
    // callback does, as it acts only while Updating.
    link.watchFlashEnd = [guarded](QObject *context, std::function<void()> ended) {
        using Connect = vndsp::connect::AbstractVnpConnect;
        if (!guarded)
            return;
        QObject::connect(
            guarded, &Connect::flashUpdateStatusChanged, context,
            [ended](Connect::FlashStatus status, int) {
                if (status == Connect::FlashComplete || status == Connect::FlashError)
                    ended();
            },
            Qt::QueuedConnection);
        // A flash that times out or whose job fails ends without either status.
        QObject::connect(guarded, &Connect::flashUpdateFailed, context, ended, Qt::QueuedConnection);
        QObject::connect(guarded, &Connect::flashUpdateVerificationFailed, context, ended,
                         Qt::QueuedConnection);
    };
    return link;
}

// --- UpdateChecker

// Not through singletonInstance: the checker is made with the installed link.
UpdateChecker *UpdateChecker::instance()
{
    if (!g_updateChecker) {
        g_updateChecker = new UpdateChecker(g_defaultLink);
        g_updateChecker->initialize();
    }
    return g_updateChecker;
}

void UpdateChecker::setDefaultDeviceLink(const UpdateDeviceLink &link)
{
    g_defaultLink = link;
}

UpdateChecker::UpdateChecker(const UpdateDeviceLink &link, QWidget *dialogParent, QObject *parent)
    : QObject(parent)
    , d(new UpdateCheckerPrivate(this, link, dialogParent))
{
    qRegisterMetaType<UpdateChecker::State>("UpdateChecker::State");
    qRegisterMetaType<UpdateChecker::DownloadState>("UpdateChecker::DownloadState");
    qRegisterMetaType<UpdateChecker::Availability>("UpdateChecker::Availability");
    UpdateCheckerPrivate::removeStaleDownloads();

    if (link.connection) {
        // Both handlers run on this thread, in this order: the connection
        // emits from its worker, and the fields they write are the GUI's.
        connect(
            link.connection, &vndsp::connect::AbstractConnect::connected, this,
            [this](bool isConnected) {
                // A device that comes or goes ends the state held so far, and a lost one also
                // withdraws the offered firmware.
                setState(Idle);
                if (!isConnected)
                    setFirmwareAvailability(NotAvailable);
            },
            Qt::QueuedConnection);
        connect(
            link.connection, &vndsp::connect::AbstractConnect::connected, this,
            [this](bool isConnected) {
                if (isConnected) {
                    // If this handler ran first, the reset to Idle in the other one could wipe the
                    // FetchingInfo that issueRequest sets. The user did not ask for this request,
                    // so quiet keeps its failures from opening a dialog.
                    d->quiet = true;
                    d->issueRequest(1);
                }
            },
            Qt::QueuedConnection);
    }
    // A flash handed over keeps the checker updating until it has ended (or
    // the device has gone, above): the window stays locked and a close asks.
    if (link.watchFlashEnd) {
        link.watchFlashEnd(this, [this] {
            if (d->state == Updating)
                setState(Idle);
        });
    }
    connect(&d->replyTimer, &QTimer::timeout, this, [this] { d->onReplyTimeout(); });
}

// Deleting d disconnects and aborts a running reply. A checker made apart from instance() must
// leave the shared pointer alone, hence the comparison.
UpdateChecker::~UpdateChecker()
{
    delete d;
    if (g_updateChecker == this)
        g_updateChecker = nullptr;
}

// Writes the fields directly, so no change signals go out.
void UpdateChecker::initialize()
{
    d->state = Idle;
    d->downloadState = NothingToReport;
    d->downloadProgress = 0;
    d->firmwareAvailability = NotAvailable;
    d->appAvailability = NotAvailable;
}

void UpdateChecker::setTimings(const UpdateCheckerTimings &timings)
{
    d->timings = timings;
}

void UpdateChecker::setProgramFirmwareFolder(const QString &folder)
{
    d->programFirmwareFolder = folder;
}

UpdateChecker::State UpdateChecker::state() const
{
    return d->state;
}

UpdateChecker::DownloadState UpdateChecker::downloadState() const
{
    return d->downloadState;
}

int UpdateChecker::downloadProgress() const
{
    return d->downloadProgress;
}

UpdateChecker::Availability UpdateChecker::firmwareAvailability() const
{
    return d->firmwareAvailability;
}

UpdateChecker::Availability UpdateChecker::appAvailability() const
{
    return d->appAvailability;
}

// Setting the current state again does nothing, not even the reset of the download state. On a
// real change to Idle that reset comes before stateChanged, so listeners find both values settled.
void UpdateChecker::setState(State state)
{
    if (d->state == state)
        return;
    d->state = state;
    if (state == Idle)
        setDownloadState(NothingToReport);
    emit stateChanged(state);
}

void UpdateChecker::setDownloadState(DownloadState downloadState)
{
    if (d->downloadState == downloadState)
        return;
    d->downloadState = downloadState;
    emit downloadStateChanged(downloadState);
}

void UpdateChecker::setDownloadProgress(int downloadProgress)
{
    if (d->downloadProgress == downloadProgress)
        return;
    d->downloadProgress = downloadProgress;
    emit downloadProgressChanged(downloadProgress);
}

void UpdateChecker::setFirmwareAvailability(Availability availability)
{
    if (d->firmwareAvailability == availability)
        return;
    d->firmwareAvailability = availability;
    emit firmwareAvailabilityChanged(availability);
}

void UpdateChecker::setAppAvailability(Availability availability)
{
    if (d->appAvailability == availability)
        return;
    d->appAvailability = availability;
    emit appAvailabilityChanged(availability);
}

// Product 7 at firmware_update_info gives the base followed by
// /api/v3/firmware_update_info/?product_id=7.
QUrl UpdateChecker::requestUrl(const char *endpoint, ushort productId)
{
    QUrl url(d->baseUrl().toString() + QLatin1String("/api/v3/") + QLatin1String(endpoint) + QLatin1Char('/'),
             QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("product_id"), QString::number(productId));
    url.setQuery(query);
    return url;
}

// Runs when a reply has finished, failed or been aborted, and judges it from transport to content:
// size, abort, network error, redirect, JSON, host error, then support or release data. The online
// version and the release addresses are stored only after a release has passed its checks, so a
// refused one leaves the earlier values in place.
void UpdateChecker::fetchManifestReply()
{
    if (!d->reply) {
        debugTrace(this, "This function should not be called when d->reply is nullptr!");
        d->finishRequest();
        return;
    }
    // Detaching the reply first lets the code below send the next request. It is deleted later
    // because this method runs inside the reply's own signal.
    QNetworkReply *reply = d->reply;
    d->reply = nullptr;
    d->replyFinished = true;
    d->replyTimer.stop();
    reply->deleteLater();

    // Must come before the test for a cancelled reply: the size limit also ends in an abort, which
    // would then pass without an error.
    if (d->replyTooLarge) {
        debugTrace(this, "Reply larger than the limit refused: " + reply->url().toString().toStdString());
        reply->close();
        d->onError(MalformedReply, 0, QString());
        d->finishRequest();
        return;
    }
    // An abort by the timeout ends here without a message, because onReplyTimeout reports it.
    if (!reply->isOpen() || reply->error() == QNetworkReply::OperationCanceledError) {
        d->finishRequest();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        reply->close();
        d->onError(NetworkError, reply->error(), QString());
        d->finishRequest();
        return;
    }
    QUrl target;
    QNetworkReply::NetworkError refusal = QNetworkReply::NoError;
    switch (d->redirectOf(reply, target, refusal)) {
    case UpdateCheckerPrivate::Redirect::Follow:
        reply->close();
        // The redirected request is still the same one, so the hop count goes on and finishRequest
        // waits for the last reply.
        d->sendRequest(target);
        return;
    case UpdateCheckerPrivate::Redirect::Refused:
        reply->close();
        debugTrace(this, "Redirect refused: " + target.toString().toStdString());
        d->onError(NetworkError, refusal, QString());
        d->finishRequest();
        return;
    case UpdateCheckerPrivate::Redirect::None:
        break;
    }
    // Taken before a waiting request starts and gathers a body of its own.
    const QByteArray body = d->replyBody + reply->readAll();
    d->replyBody.clear();
    // The waiting request starts a redirect chain of its own, hence the count of 0. It is under
    // way while the rest of this method judges the body just taken.
    if (!d->pendingUrl.isEmpty()) {
        d->redirects = 0;
        d->sendRequest(d->pendingUrl);
        d->pendingUrl.clear();
    }

    reply->close();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject answer = document.object();
    if (document.isNull() || !document.isObject() || answer.isEmpty()) {
        d->onError(MalformedReply, 0, QString());
        d->finishRequest();
        return;
    }
    if (answer.contains(QLatin1String("errcode"))) {
        // Through QVariant both a number and a numeric string convert, so "-3" counts as -3. Text
        // that is no number makes the reply malformed, while 0 and positive codes go on to the
        // results.
        const QVariant value = answer.value(QLatin1String("errcode")).toVariant();
        bool converts = false;
        const int code = value.toInt(&converts);
        if (!converts) {
            d->onError(MalformedReply, 0, QString());
            d->finishRequest();
            return;
        }
        if (code < 0) {
            d->onError(HostError, code, answer.value(QLatin1String("desc")).toString());
            d->finishRequest();
            return;
        }
    } else if (answer.contains(QLatin1String("error"))) {
        d->onError(HostError, -3, answer.value(QLatin1String("error")).toString());
        d->finishRequest();
        return;
    }
    const QJsonValue resultsValue = answer.value(QLatin1String("results"));
    if (!resultsValue.isObject()) {
        d->onError(MalformedReply, 0, QString());
        d->finishRequest();
        return;
    }
    const QJsonObject results = resultsValue.toObject();
    // A present "stable" decides, also when it is not an object.
    const QJsonValue releaseValue = results.contains(QLatin1String("stable"))
                                        ? results.value(QLatin1String("stable"))
                                        : results.value(QLatin1String("latest"));
    // Undefined means that neither key is there. A "stable" of null is present, so it goes on
    // below and is refused as incomplete.
    if (releaseValue.isUndefined()) {
        // A product support reply.
        if (results.contains(QLatin1String("usermanual")))
            d->userManualUrl = results.value(QLatin1String("usermanual")).toString();
        // A support reply must carry both addresses. With one missing it counts as malformed and
        // no signal goes out.
        if (results.contains(QLatin1String("usermanual")) &&
            results.contains(QLatin1String("installguide"))) {
            d->installGuideUrl = results.value(QLatin1String("installguide")).toString();
            emit productSupportInfoAvailable(d->userManualUrl, d->installGuideUrl);
            setState(Idle);
        } else {
            d->onError(MalformedReply, 0, QString());
        }
        d->finishRequest();
        return;
    }
    const QJsonObject release = releaseValue.toObject();
    const bool complete = releaseValue.isObject() && release.contains(QLatin1String("version")) &&
                          release.contains(QLatin1String("file_url")) &&
                          release.contains(QLatin1String("release_notes_url")) &&
                          release.contains(QLatin1String("file_name"));
    // The image is fetched from this address and flashed, so it must come
    // from where the requests go or over https.
    const QString announcedFile = release.value(QLatin1String("file_url")).toString();
    if (!complete || !d->isTrustedTarget(QUrl(announcedFile, QUrl::TolerantMode))) {
        if (complete)
            debugTrace(this, "Download address refused: " + announcedFile.toStdString());
        d->onError(MalformedReply, 0, QString());
        d->finishRequest();
        return;
    }
    // A version that cannot be read says nothing about the device being up
    // to date: the reply is malformed.
    const QString announcedVersion = release.value(QLatin1String("version")).toString();
    vn::Version online;
    if (!vndsp::connect::parseVersion(online, announcedVersion.toStdString())) {
        debugTrace(this, "Release version refused: '" + announcedVersion.toStdString() + "'");
        d->onError(MalformedReply, 0, QString());
        d->finishRequest();
        return;
    }
    d->onlineVersion = online;
    d->fileUrl = announcedFile;
    d->releaseNotesUrl = release.value(QLatin1String("release_notes_url")).toString();

    if (!d->appRequest) {
        // A device in recovery takes this branch even when the online release is equal or older.
        if (d->deviceOlderThan(d->onlineVersion) || d->recovery()) {
            // When checkLocalFirmware succeeds, its image is announced with its own version and
            // the online release is not downloaded.
            if (d->checkLocalFirmware()) {
                setState(Idle);
                setFirmwareAvailability(ReadyOnDisk);
                emit firmwareUpdateAvailable(versionText(d->localImage.version), ReadyOnDisk);
                d->finishRequest();
                return;
            }
            if (d->firmwareAvailability != AvailableOnline)
                return;
            // The automatic option and recovery start the download without a question, in quiet
            // mode too. Without them a quiet check ends just below, since asking would open a
            // dialog.
            if (AppSettings::instance()->downloadUpdatesAuto() || d->recovery()) {
                d->startDownload();
                return;
            }
            if (d->quiet) {
                d->finishRequest();
                return;
            }
            const QString text =
                tr("Firmware version") + QStringLiteral(" <b>%1</b> ").arg(versionText(d->onlineVersion)) +
                tr("is available for download.") + QLatin1String("<br><br>") +
                tr("Would you like to download it?") + QLatin1String("<br><br>") +
                tr("NOTE: By not updating your firmware you miss out on potentially critical bugfixes!");
            if (Dialogs::question(d->dialogParent, updateTitle(), text) == QMessageBox::Yes)
                d->startDownload();
            else
                d->finishRequest();
            return;
        }
        setState(Idle);
        setFirmwareAvailability(NotAvailable);
        if (!d->quiet)
            Dialogs::information(d->dialogParent, updateTitle(), tr("Your device is currently up to date."));
        d->finishRequest();
        return;
    }

    vn::Version installed;
    vndsp::connect::parseVersion(installed, QCoreApplication::applicationVersion().toStdString());
    if (installed < d->onlineVersion) {
        // Emitted in quiet mode too; only the question is held back. A quiet check or a declined
        // question ends idle with the program update marked AvailableOnline.
        emit appUpdateAvailable(versionText(d->onlineVersion));
        if (!d->quiet) {
            const QString text =
                tr("%1 version <b>%2</b> is available (currently installed %3).<br><br>Download "
                   "and install now?")
                    .arg(d->appName, versionText(d->onlineVersion), QCoreApplication::applicationVersion());
            if (Dialogs::question(d->dialogParent, tr("App Update"), text) == QMessageBox::Yes) {
                d->startDownload();
                return;
            }
        }
        setState(Idle);
        setAppAvailability(AvailableOnline);
        d->finishRequest();
        return;
    }
    setState(Idle);
    setAppAvailability(NotAvailable);
    d->finishRequest();
}

QString UpdateChecker::getProductSupportInfo(UpdateCheckerApi::ProductSupportType productSupportInfoType)
{
    // The addresses come from earlier replies, so an empty result can also mean that none has
    // filled them yet.
    if (!d->link.connection || !d->link.connection->isConnected()) {
        qWarning("Cannot get product info. Not connected to a device!");
        return QString();
    }
    switch (productSupportInfoType) {
    case UpdateCheckerApi::UserManual:
        return d->userManualUrl;
    case UpdateCheckerApi::InstallGuide:
        return d->installGuideUrl;
    case UpdateCheckerApi::ReleaseNotes:
        return d->releaseNotesUrl;
    }
    return QString();
}

// Goes online when the probe gets an answer and no image is ready on disk, and otherwise looks at
// the local files. A missing connection is therefore no error at this point.
void UpdateChecker::checkForFirmwareUpdate(bool bQuiet, bool bGoOnline)
{
    if (!d->link.connection || !d->link.connection->isConnected()) {
        qWarning("Cannot check for firmware updates. Not connected to a device!");
        return;
    }
    d->quiet = bQuiet;
    if (d->appRequest || d->state != Idle)
        return;
    if (d->checkInternet() && d->firmwareAvailability != ReadyOnDisk) {
        // An earlier check has already found a release, so bGoOnline downloads it without asking
        // the server again. If the device has caught up meanwhile, say both are at 1.3.0, the
        // offer is withdrawn and a new request follows.
        if (bGoOnline && d->firmwareAvailability == AvailableOnline) {
            if (d->deviceOlderThan(d->onlineVersion) || d->recovery()) {
                d->startDownload();
                return;
            }
            setFirmwareAvailability(NotAvailable);
        }
        d->issueRequest(0);
        return;
    }
    if (d->checkLocalFirmware()) {
        setState(Idle);
        setFirmwareAvailability(ReadyOnDisk);
        emit firmwareUpdateAvailable(versionText(d->localImage.version), ReadyOnDisk);
    } else {
        d->localImage.clear();
        // A flash handed over stays the state until it ends.
        if (d->state != Updating) {
            setState(Idle);
            setFirmwareAvailability(NotAvailable);
        }
    }
}

// Starts at once when idle. During other activity the check is noted for finishRequest to start,
// and during a program request nothing more is started. The name and product id are stored in each
// case, so the latest call decides them.
void UpdateChecker::checkForAppUpdate(QString appName, ushort appProductId, bool bQuiet)
{
    d->appName = appName;
    d->appProductId = appProductId;
    if (d->state == Idle) {
        d->appRequest = true;
        d->quiet = bQuiet;
        d->issueRequest(2);
    } else if (!d->appRequest) {
        d->pendingAppCheck = true;
    }
}

void UpdateChecker::manualUpdate()
{
    d->manualUpdate();
}
