/*
 * Sets the wait before tool tips appear by answering that one style hint, passing on the rest.
 */
#include "app/fast_tooltip_proxy_style.h"

int FastToolTipProxyStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                     QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return 300;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
