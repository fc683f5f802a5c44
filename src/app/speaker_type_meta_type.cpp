/*
 * Registers the speaker type on the first call; later calls return the stored id.
 */
#include "app/speaker_type_meta_type.h"

#include "model/dsp_model.h"

#include <QMetaType>

int speakerTypeMetaTypeId()
{
    static const int id = qRegisterMetaType<vndsp::model::DspModel::SpeakerType>();
    return id;
}
