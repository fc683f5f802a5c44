#include "scenes/scene_connection.h"

#include "connect/abstract_connect.h"

#include <QPointer>

namespace {

// Guarded: a connection deleted at shut-down reads as none.
QPointer<vndsp::connect::AbstractConnect> &installed()
{
    static QPointer<vndsp::connect::AbstractConnect> connection;
    return connection;
}

} // namespace

vndsp::connect::AbstractConnect *sceneConnection()
{
    return installed().data();
}

void setSceneConnection(vndsp::connect::AbstractConnect *connection)
{
    installed() = connection;
}
