#pragma once

#include <QCheckBox>

#include <memory>

class Ui_GridCheckBox;

// A check box centred in its cell (of a table or grid): the visible box is an
// inner check box between spacers; a click on it is reported as the outer
// box's clicked signal with the inner box's new state.
class GridCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit GridCheckBox(QWidget *parent = nullptr);
    ~GridCheckBox() override;

    // The box the user sees and clicks.
    QCheckBox *innerCheckBox() const;

signals:
    // Shadows QAbstractButton::clicked so that users connect to the inner box's clicks.
    void clicked(bool checked = false);

protected:
    // The outer box is only the cell around the inner one: it draws no
    // indicator of its own and takes no clicks, else the cell would show a
    // second, dead check box at its left edge.
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    std::unique_ptr<Ui_GridCheckBox> ui;
};
