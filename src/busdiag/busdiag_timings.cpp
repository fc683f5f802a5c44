/*
 * Keeps one timings object, built on first call and shared after.
 */
#include "busdiag/busdiag_timings.h"

BusDiagTimings &busDiagTimings()
{
    static BusDiagTimings timings;
    return timings;
}
