#pragma once

// A number entered as a user enters it: typed over what a spin box shows and
// finished with Return. Setting the value from the test would be no edit, and
// the forms take only finished edits.

#include <QAbstractSpinBox>
#include <QTest>

inline void enterNumber(QAbstractSpinBox *box, const QString &text)
{
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

inline void enterNumber(QAbstractSpinBox *box, double value)
{
    enterNumber(box, QString::number(value));
}
