#include "resources/resource_trees.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function in the global namespace; it may not be
// called from inside a namespace.
void registerProductPictures()
{
    Q_INIT_RESOURCE(product_pictures);
}

void registerCommonResources()
{
    Q_INIT_RESOURCE(tonvale_common);
}

void registerDspResources()
{
    Q_INIT_RESOURCE(tonvale_dsp);
}
