#pragma once

#include "widgets/selection_control.h"

#include <memory>

class QSwitchPrivate;

// The on/off switch: a rounded track with a round thumb, left when off and
// right when on, with an optional text beside it (to the right, or to the
// left in a right-to-left layout).
class QSwitch : public SelectionControl
{
    Q_OBJECT
public:
    explicit QSwitch(QWidget *parent = nullptr);
    ~QSwitch() override;

    QSize sizeHint() const override;

    // The thumb's soft shadow: a disc of radius radius - elevation in a
    // 2 radius square, blurred by 4 elevation.
    static QPixmap createShadowPixmap(double radius, double elevation, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void animateToState(Qt::CheckState state) override;

private:
    std::unique_ptr<QSwitchPrivate> d;
};
