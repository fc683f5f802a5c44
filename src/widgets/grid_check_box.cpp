/*
 * Forwards the inner box's clicks as the outer box's signal; the outer box's own checked state is
 * not touched, so read the state through innerCheckBox.
 */
#include "widgets/grid_check_box.h"

#include "ui_grid_check_box.h"

GridCheckBox::GridCheckBox(QWidget *parent)
    : QCheckBox(parent)
    , ui(std::make_unique<Ui_GridCheckBox>())
{
    ui->setupUi(this);
    connect(ui->checkBox, &QCheckBox::clicked, this, [this](bool checked) { emit clicked(checked); });
}

GridCheckBox::~GridCheckBox() = default;

QCheckBox *GridCheckBox::innerCheckBox() const
{
    return ui->checkBox;
}

void GridCheckBox::paintEvent(QPaintEvent *) {}

bool GridCheckBox::hitButton(const QPoint &) const
{
    return false;
}
