#pragma once

#include <QHBoxLayout>
#include <QWidget>

// The main window's underlay, which the light texts of the pages are made
// for: a page put into it is rendered as the window shows it.
class UnderlayPage : public QWidget
{
public:
    explicit UnderlayPage(QWidget *content)
    {
        setObjectName(QStringLiteral("centralWidget"));
        setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }
    // Gives the content back before it goes, so its owner frees it.
    ~UnderlayPage() override
    {
        if (QWidget *content = layout()->itemAt(0) ? layout()->itemAt(0)->widget() : nullptr)
            content->setParent(nullptr);
    }
};
