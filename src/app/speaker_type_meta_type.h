#pragma once

// The meta-type id under which the DSP model's speaker type travels in queued
// signals (speakerEnabled, speakerDisabled). The main window asks for it
// before it connects them. The type's own name is already
// "vndsp::model::DspModel::SpeakerType", so no alias is needed.
int speakerTypeMetaTypeId();
