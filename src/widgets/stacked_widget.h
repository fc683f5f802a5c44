#pragma once

#include <QStackedWidget>

// A page stack that remembers the page it left. It deliberately carries no
// meta-object of its own: style rules and code treat it as a QStackedWidget.
class StackedWidget : public QStackedWidget
{
public:
    explicit StackedWidget(QWidget *parent = nullptr);
    ~StackedWidget() override;

    // Shows page `index` and keeps the page shown so far as the previous one.
    void setCurrentIndexRemember(int index);
    int previousIndex() const;

private:
    int m_previousIndex = 0;
};
