#pragma once

#include <QHeaderView>

class QPaintEvent;

// The row header of a bus log's table. A log holds up to hundreds of
// thousands of rows, so nothing here may touch every row: every row keeps
// the height the style gives when the header is made (a later change of
// style, font or least height would resize a full log row by row), and an
// area past the last row paints nothing (Qt's header takes such an area,
// which a view scrolled to the bottom shows for a moment when many rows
// leave at once, for one holding every section, and draws them all).
class LogRowHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit LogRowHeader(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
