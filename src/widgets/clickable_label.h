#pragma once

#include <QLabel>
#include <QSvgWidget>

// A label that acts as a button: a press with any mouse button emits clicked()
// after the label has handled the press (links and text selection still work).
class ClickableLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ClickableLabel(QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// An SVG picture that acts as a button, like ClickableLabel.
class ClickableSvgWidget : public QSvgWidget
{
    Q_OBJECT
public:
    explicit ClickableSvgWidget(QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
