/*
 * Wraps the index change in blockSignals, so connected slots don't run.
 */
#include "widgets/combo_box_util.h"

#include <QComboBox>

void setCurrentIndexSilently(QComboBox *box, int index)
{
    box->blockSignals(true);
    box->setCurrentIndex(index);
    box->blockSignals(false);
}
