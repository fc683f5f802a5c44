/*
 * Builds the About box from its form, filling in the logo, the acknowledgements and version texts
 * fixed at compile time. The logo's click, its tool tip and the acknowledgements take the maker's
 * address from one helper, so they agree.
 */
#include "app/version_dialog.h"

#include "connect/maker_site.h"
#include "ui_version_dialog.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPushButton>
#include <QUrl>

namespace {

QString makerSiteAddress()
{
    return QLatin1String(MakerSite::address);
}

} // namespace

namespace vn::app {

QPixmap scaledLogo(const QPixmap &picture, QSize box, qreal devicePixelRatio)
{
    if (picture.isNull())
        return picture;
    QPixmap copy = picture;
    copy.setDevicePixelRatio(devicePixelRatio);
    // The box becomes device pixels, fractions cut off: 166 × 60 at ratio 1.5 gives 249 × 90, so a
    // square picture comes out 90 × 90, shown as 60 × 60.
    QPixmap scaled = copy.scaled(int(box.width() * devicePixelRatio), int(box.height() * devicePixelRatio),
                                 Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(devicePixelRatio);
    return scaled;
}

void openMakerSite()
{
    QDesktopServices::openUrl(QUrl(makerSiteAddress()));
}

} // namespace vn::app

VersionDialog::VersionDialog(QWidget *parent)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint)
    , ui(new Ui::VersionDialog)
{
    ui->setupUi(this);
    setWindowTitle(tr("About %1").arg(QGuiApplication::applicationDisplayName()));
    // Changing window flags hides a visible window, so this belongs before the dialog is shown.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // Not laid out yet, so the label still has its minimum size: the picture
    // is made for that box on this screen.
    ui->lblLogo->setPixmap(vn::app::scaledLogo(QPixmap(QStringLiteral(":/images/tonvale_logo.png")),
                                               ui->lblLogo->size(), devicePixelRatioF()));
    const QString site = makerSiteAddress();
    ui->lblLogo->setToolTip(site);
    connect(ui->lblLogo, &ClickableLabel::clicked, this, &vn::app::openMakerSite);
    // The form's text is the template: its place markers take the name, then the address twice,
    // which needs setupUi to have run.
    ui->lblAcknowledgements->setText(
        ui->lblAcknowledgements->text().arg(QStringLiteral("the Tonvale design team"), site, site));

    ui->lblVersion->setText(QStringLiteral(TONVALE_VERSION));
    ui->lblBuildDate->setText(QStringLiteral(TONVALE_BUILD_DATE));
    ui->lblBuildId->setText(QStringLiteral(TONVALE_BUILD_ID));
    ui->buildToolLabel->setText(QStringLiteral(TONVALE_BUILD_TOOL ":"));
    ui->lblBuildTool->setText(QStringLiteral(TONVALE_BUILD_TOOL_VERSION));
    ui->lblQtVersionCompiled->setText(QStringLiteral(QT_VERSION_STR));
    // Asked of the loaded library, so it can differ from the compiled version above.
    ui->lblQtVersionRuntime->setText(QString::fromLatin1(qVersion()));

    QPushButton *close = ui->buttonBox->button(QDialogButtonBox::Close);
    close->setMinimumSize(78, 32);
    ui->buttonBox->addButton(close, QDialogButtonBox::RejectRole);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

VersionDialog::~VersionDialog()
{
    // Frees only the struct of pointers; the widgets go with the dialog, their parent.
    delete ui;
}
