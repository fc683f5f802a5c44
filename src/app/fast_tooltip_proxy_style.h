#pragma once

#include <QProxyStyle>

// The application style with tool tips that appear after 300 ms; every other
// hint, metric and drawing is the base style's.
class FastToolTipProxyStyle : public QProxyStyle
{
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
