/*
 * Fills the context that each step of the DSP read and write machines works on, and runs the parts
 * both machines share. A step first calls gather and may use the context only when that returns
 * true. runHeadunitStep keeps no position of its own: the lowest set bit of headunitPending names
 * the control in flight and is cleared once that control is answered. onFinal stores the result
 * and finishes the job.
 */
#include "protocol/vnp_dsp_job_shared.h"

#include "protocol/vnp_modes.h"

namespace vnp_dsp {

bool gather(VnsmMachine *m, Ctx *c)
{
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = engine ? engine->currentJob : nullptr;
    if (!job || !m->data) {
        return false;
    }
    *c = Ctx{m, engine, job, nullptr, static_cast<DspJobData *>(m->data), 0, 0, 0, false};
    if (job->type == VNP_JOB_DSP_READ) {
        const VnpJobDspRead &r = job->data.dspRead;
        c->s = r.settings;
        c->partMask = r.partMask;
        c->presetMask = r.presetMask;
        c->channelMask = r.channelMask;
        c->initialise = r.initialise != 0;
    } else if (job->type == VNP_JOB_DSP_WRITE) {
        const VnpJobDspWrite &w = job->data.dspWrite;
        c->s = w.settings;
        c->partMask = w.partMask;
        c->presetMask = w.presetMask;
        c->channelMask = w.channelMask;
    }
    // A job of another type leaves s null, so its steps fail here instead of reading a foreign
    // record.
    return c->s != nullptr;
}

bool matches(MdiMessage *message, uint16_t command, int16_t sub)
{
    if (message->command != command) {
        return false;
    }
    if (sub == NO_SUB) {
        return true;
    }
    uint8_t first = 0;
    return mdi_get_u8(message, &first) && first == sub;
}

namespace {

int32_t lowestPendingControl(const Ctx &c)
{
    return bitFrom(c.s->headunitPending & HEADUNIT_BITS, 0, VNP_DSP_HEADUNIT_CONTROLS);
}

void sendHeadunitControl(const Ctx &c, uint16_t command, int32_t index)
{
    MdiRequest *r = mdi_begin(c.engine, command);
    mdi_put_u8(r, static_cast<uint8_t>(index));
    mdi_put_u8(r, *vnp_dsp_headunit_control(&c.s->headunit, index));
    mdi_send(c.engine, r);
}

} // namespace

int32_t runHeadunitStep(const Ctx &c, const HeadunitExchange &exchange, uint32_t event, void *ptr)
{
    // Recomputed on each event; pending bits 0b101 give control 0 until it is answered, then
    // control 2.
    int32_t index = lowestPendingControl(c);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        if (!(c.partMask & VNP_DSP_HEADUNIT) || index < 0) {
            return exchange.done;
        }
        sendHeadunitControl(c, exchange.command, index);
        return STAY;
    default:
        break;
    }
    int32_t outcome = STAY;
    MdiMessage *message = replyToRead(event, ptr, exchange.onTimeout, exchange.onError, &outcome);
    if (!message) {
        return outcome;
    }
    if (message->command != exchange.command || index < 0) {
        return STAY;
    }
    uint8_t replied = 0, value = 0;
    // The value byte is read before the number is compared, so a read's reply that lacks it is a
    // bad reply too.
    if (!mdi_get_u8(message, &replied) || (exchange.readsValue && !mdi_get_u8(message, &value)) ||
        replied != index) {
        return exchange.onBadReply;
    }
    if (exchange.readsValue) {
        *vnp_dsp_headunit_control(&c.s->headunit, index) = value;
    }
    // The bit is cleared before the next lookup, which would otherwise return the same control
    // again.
    c.s->headunitPending &= ~(uint32_t{1} << index);
    index = lowestPendingControl(c);
    if (index < 0) {
        return exchange.done;
    }
    sendHeadunitControl(c, exchange.command, index);
    return STAY;
}

int32_t onFeatureStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_STATE_ENTER ? m->current + 1 : STAY;
}

int32_t onFinal(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = arg;
        VnpEngine *engine = vnp_machine_engine(m);
        vnp_finish_job(engine ? engine->currentJob : nullptr, arg);
    }
    return STAY;
}

} // namespace vnp_dsp
