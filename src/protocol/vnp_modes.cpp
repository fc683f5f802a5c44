#include "protocol/vnp_modes.h"

#include "protocol/vnp_engine.h"

// The one table of link modes. A mode's operations are listed here together
// with the state machine that implements them; a mode without operations
// receives nothing and starts nothing.
const VnpMode vnp_modes[VNP_MODE_COUNT] = {
    {"UNKNOWN", &vnp_unknown_create, &vnp_unknown_start, &vnp_unknown_destroy, &vnp_unknown_rx,
     &vnp_unknown_tick, &vnp_unknown_event},
    {"BOOTS", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"WIZARD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"MDI", &vnp_mdi_create, &vnp_mdi_start, &vnp_mdi_destroy, &vnp_mdi_rx, &vnp_mdi_tick, &vnp_mdi_event},
    {"LWM", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

VnpEngine *vnp_machine_engine(const VnsmMachine *machine)
{
    return static_cast<VnpEngine *>(machine->context);
}

void vnp_machine_log(VnsmMachine *machine, const char *format, va_list args)
{
    vnp_logv(vnp_machine_engine(machine), machine->name, format, args);
}

void vnp_send_abort_sequence(VnpEngine *engine)
{
    static constexpr uint8_t sequence[] = {
        0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
        0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    };
    vnp_send(engine, sequence, sizeof sequence);
}

int32_t vnp_state_result(VnsmMachine *machine, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        machine->result = arg;
    }
    return -1;
}

VnpJobStruct *vnp_current_job_of_type(VnpEngine *engine, int32_t type)
{
    VnpJobStruct *job = engine->currentJob;
    return job && job->type == type ? job : nullptr;
}
