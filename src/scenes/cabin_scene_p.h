#pragma once

#include "scenes/abstract_scene_p.h"

#include <QPixmap>
#include <QPointer>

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
    bool popupEnabled = false;
    bool flag = false;
    // Loaded at the first paint; every paint scales a copy.
    QPixmap picture;
};
