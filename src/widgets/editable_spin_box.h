#pragma once

#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLocale>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <utility>

// Spin boxes that report a finished edit and take a typed number whole, and
// beyond their range as the nearest bound.
//
// A number goes on when it is finished (Return or Enter, focus out, a step of
// the arrows, the wheel or the buttons), never its first digits: "-12" typed
// over -40 dB would otherwise play -1 dB on the way. Keyboard tracking is
// therefore off in every such box, whoever builds it, and
// valueChangedAndEditingDone carries the number once the box has taken it,
// when an edit that ends (Return or Enter, leaving the box, a step) changed
// it. Passing through a box or pressing Return on what it shows writes
// nothing, so a value held beyond the typing range or rounded for showing
// stays as the model has it; a value the program sets is no edit.
//
// A typed number beyond the range becomes the nearest bound. A stock box
// refuses the keystroke that leaves the range, so "700" typed into a box
// that ends at 655.35 stays "70" and is taken as 70; here the text stays
// what was typed until the edit ends (Return, focus out), and then becomes
// the bound.
//
// A box may show a value held beyond what can be typed (a tune's or a
// device's): the range set by setTypingRange is for typing, showHeld widens
// the box's own range just enough to show what is held, and typed() holds
// a number the user entered to the typing range again.
//
// The shared handling of both boxes; it adds no meta-object of its own, so
// the boxes' meta-objects stand directly on QSpinBox and QDoubleSpinBox for
// style sheets, finders and casts.
template <typename Box> class EditableBox : public Box
{
public:
    explicit EditableBox(QWidget *parent = nullptr)
        : Box(parent)
    {
        this->setKeyboardTracking(false);
    }

    using Value = decltype(std::declval<Box>().value());

    void setTypingRange(Value low, Value high)
    {
        typingLow = low;
        typingHigh = high;
        typingSet = true;
        // A range's clamp is no edit.
        const QSignalBlocker blocker(this);
        this->setRange(low, high);
    }

    // Shows the value without reporting it as an edit, however far beyond
    // the typing range it lies.
    void showHeld(Value value)
    {
        // Without a typing range of its own, the box's range is it.
        if (!typingSet)
            setTypingRange(this->minimum(), this->maximum());
        const QSignalBlocker blocker(this);
        this->setRange(std::min(typingLow, value), std::max(typingHigh, value));
        this->setValue(value);
    }

    // A number the user entered, within the typing range.
    Value typed(Value value) const { return typingSet ? std::clamp(value, typingLow, typingHigh) : value; }

    QValidator::State validate(QString &text, int &pos) const override
    {
        const QValidator::State state = Box::validate(text, pos);
        if (state != QValidator::Invalid)
            return state;
        bool ok = false;
        const double typed = number(text, &ok);
        return ok && (typed > this->maximum() || typed < this->minimum()) ? QValidator::Intermediate : state;
    }

    void fixup(QString &text) const override
    {
        bool ok = false;
        const double typed = number(text, &ok);
        if (ok && (typed > this->maximum() || typed < this->minimum())) {
            const auto bound = typed > this->maximum() ? this->maximum() : this->minimum();
            text = this->prefix() + this->textFromValue(bound) + this->suffix();
            return;
        }
        Box::fixup(text);
    }

    void stepBy(int steps) override
    {
        reportChange([&] { Box::stepBy(steps); });
    }

protected:
    virtual void editingDone() = 0;

    void focusOutEvent(QFocusEvent *event) override
    {
        reportChange([&] { Box::focusOutEvent(event); });
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            reportChange([&] { Box::keyPressEvent(event); });
        else
            Box::keyPressEvent(event);
    }

private:
    Value typingLow{};
    Value typingHigh{};
    bool typingSet = false;

    // The number in the text, without the box's prefix, suffix and group
    // separators, as the box's locale writes it.
    double number(const QString &text, bool *ok) const
    {
        QString digits = text;
        if (!this->prefix().isEmpty() && digits.startsWith(this->prefix()))
            digits.remove(0, this->prefix().size());
        if (!this->suffix().isEmpty() && digits.endsWith(this->suffix()))
            digits.chop(this->suffix().size());
        digits = digits.trimmed();
        digits.remove(this->locale().groupSeparator());
        return this->locale().toDouble(digits, ok);
    }

    // Reported after the box has taken the text, so the number is the one
    // typed, not the one shown when the typing began; a finish that leaves
    // the value as it was reports nothing.
    template <typename Finish> void reportChange(Finish finish)
    {
        const Value before = this->value();
        finish();
        if (this->value() != before)
            editingDone();
    }
};

class EditableSpinBox : public EditableBox<QSpinBox>
{
    Q_OBJECT
public:
    explicit EditableSpinBox(QWidget *parent = nullptr);

signals:
    void valueChangedAndEditingDone(int value);

protected:
    void editingDone() override;
};

class EditableDoubleSpinBox : public EditableBox<QDoubleSpinBox>
{
    Q_OBJECT
public:
    explicit EditableDoubleSpinBox(QWidget *parent = nullptr);

signals:
    void valueChangedAndEditingDone(double value);

protected:
    void editingDone() override;
};
