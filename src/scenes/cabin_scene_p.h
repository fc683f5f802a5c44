#pragma once

#include "scenes/abstract_scene_p.h"

#include <QPixmap>
#include <QPointer>

#include <functional>

class AbstractCabinCrosshairs;
class AbstractCabinScenePopup;

class AbstractCabinScenePrivate : public AbstractScenePrivate
{
public:
    ~AbstractCabinScenePrivate() override;

    // Owned by the scene once added.
    AbstractCabinCrosshairs *crosshairs = nullptr;
    // Deleted with the scene; guarded, since its parent widget may go first.
    QPointer<AbstractCabinScenePopup> popup;
    // Builds the pop-up on its first use; cleared once it has run.
    std::function<AbstractCabinScenePopup *()> makePopup;
    bool popupEnabled = false;
    bool flag = false;
    // Loaded at the first paint; every paint scales a copy.
    QPixmap picture;
};
