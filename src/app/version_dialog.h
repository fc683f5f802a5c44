#pragma once

#include <QDialog>
#include <QPixmap>
#include <QSize>

namespace Ui {
class VersionDialog;
}

// The About box: logo, application and build versions, the Qt versions it
// was built with and runs on, acknowledgements, rights notice and disclaimer.
// The layout fixes its size; a click on the logo opens the maker's site.
class VersionDialog : public QDialog
{
    Q_OBJECT
public:
    explicit VersionDialog(QWidget *parent = nullptr);
    ~VersionDialog() override;

private:
    Ui::VersionDialog *ui;
};

namespace vn::app {

// The picture scaled to fit box at the given device pixel ratio, aspect
// ratio kept, smoothly, carrying that ratio (a 166 × 60 box at ratio 2 takes
// up to 332 × 120 device pixels).
QPixmap scaledLogo(const QPixmap &picture, QSize box, qreal devicePixelRatio);

// The maker's site, which the logo opens.
void openMakerSite();

} // namespace vn::app
