#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QLayout;
class CollapsibleWidgetPrivate;

// A panel with a clickable title (arrow and text) and a line, under which a
// content area opens and closes with a height animation. Clicking during the
// animation reverses it from where it is.
class CollapsibleWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CollapsibleWidget(QWidget *parent = nullptr, QWidget *content = nullptr,
                               const QString &title = QString(), int animationDuration = 200,
                               bool collapsed = false);
    ~CollapsibleWidget() override;

    // Replaces the content area's layout (deleting the old one) and sizes
    // the animation to the new content.
    void setContentLayout(QLayout *layout);

private:
    std::unique_ptr<CollapsibleWidgetPrivate> d;
};
