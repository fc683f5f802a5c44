// The LW probe, run by the UNKNOWN machine's Lw state: a device that speaks
// LW answers the handshake request with its family's answer value.

#include "protocol/lw_link_constants.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"

namespace {

constexpr uint32_t LW_RATE = 115200;

// These values are the row numbers of vnp_lw_probe_states, so both must keep the same order.
enum LwProbeState : int32_t {
    Start,
    Enter,
    Success,
    Failure,
};

int32_t onStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = vnp_machine_engine(m);
        // Selecting the parser also resets it, so bytes left from an earlier probe cannot spoil
        // the first reply.
        vnp_set_parser(engine, 4);
        vnp_set_baud(engine, LW_RATE);
        return -1;
    }
    // Requests wait for the time-out, which gives the link 100 ms at the new rate; -1 stays in the
    // state.
    return event == VNSM_EV_STATE_TIMEOUT ? Enter : -1;
}

int32_t onEnter(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        VnpEngine *engine = vnp_machine_engine(m);
        lw_send(engine, lw_request_sync(engine));
        lw_send(engine, lw_request_handshake(engine, LW_HANDSHAKE_REQUEST));
        return -1;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return Failure;
    case VNP_EV_LW_MESSAGE: {
        const auto *reply = static_cast<const LwReply *>(ptr);
        // Any other reply, or a handshake with another answer value, is ignored and the wait goes
        // on until the time-out.
        return reply->code == LW_REPLY_HANDSHAKE && reply->answer == LW_HANDSHAKE_ANSWER ? Success : -1;
    }
    default:
        return -1;
    }
}

} // namespace

// A silent device fails after about 300 ms: 100 in Start, then 200 in Enter.
const VnsmState vnp_lw_probe_states[] = {
    {"Start", &onStart, 0, {}, 100},
    {"Enter", &onEnter, 0, {}, 200},
    {"Success", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Failure", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};
