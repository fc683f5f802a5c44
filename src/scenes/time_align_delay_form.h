#pragma once

#include <QWidget>

#include <memory>

class TimeAlignDelayFormPrivate;
class TimeAlignWidget;

// The delay box of the model's current speaker: a time-align widget in mode 0
// that follows current-speaker changes, profile changes and loads.
class TimeAlignDelayForm : public QWidget
{
    Q_OBJECT

public:
    explicit TimeAlignDelayForm(QWidget *parent = nullptr);
    ~TimeAlignDelayForm() override;

    TimeAlignWidget *widget() const;

public slots:
    void onCurrentSpeakerChanged();

private:
    std::unique_ptr<TimeAlignDelayFormPrivate> d;
};
