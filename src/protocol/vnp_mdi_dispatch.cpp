#include "protocol/vnp_mdi_dispatch.h"

#include "protocol/vnp_engine.h"

int vnp_mdi_dispatch(VnpEngine *, MdiMessage *)
{
    return 0;
}
