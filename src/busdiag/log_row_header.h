#pragma once

#include <QHeaderView>

class QPaintEvent;

// The row header of a bus log's table. A log holds up to hundreds of
// thousands of rows, so a paint must never draw every row: an area past the
// last row paints nothing. Qt's header takes such an area for one holding
// every row and draws them all; a view at the bottom of its log shows one
// for a moment when many of its rows leave at once (a search that keeps
// fewer of them), before it scrolls to where its rows now end.
class LogRowHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit LogRowHeader(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
