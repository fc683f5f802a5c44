#pragma once

// A choice from a combo box's open list, as a user makes it with the
// keyboard: the list opens, the item is made current, Return takes it.

#include "gtest_wait.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>

inline void chooseFromList(QComboBox *box, int item)
{
    box->showPopup();
    WAIT_TRUE(box->view()->isVisible());
    QAbstractItemView *list = box->view();
    list->setCurrentIndex(list->model()->index(item, 0));
    QTest::keyClick(list, Qt::Key_Return);
    WAIT_TRUE(!list->isVisible());
}
