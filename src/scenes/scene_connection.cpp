/*
 * Keeps one process-wide connection pointer without owning it, and hands out the FTDI singleton
 * whenever that pointer is null, whether none was installed or the installed one was deleted.
 */
#include "scenes/scene_connection.h"

#include "connect/abstract_connect.h"
#include "connect/ftdi_connect.h"

#include <QPointer>

namespace {

// Guarded: an installed connection that is deleted reads as none.
QPointer<vndsp::connect::AbstractConnect> &installed()
{
    static QPointer<vndsp::connect::AbstractConnect> connection;
    return connection;
}

} // namespace

vndsp::connect::AbstractConnect *sceneConnection()
{
    if (vndsp::connect::AbstractConnect *connection = installed().data())
        return connection;
    return vndsp::connect::FtdiConnect::instance();
}

// Passing null brings the singleton back.
void setSceneConnection(vndsp::connect::AbstractConnect *connection)
{
    installed() = connection;
}
