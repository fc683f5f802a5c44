#pragma once

// The program's resource trees register themselves while static objects are
// initialised, before main runs. These calls register a tree again, which does
// nothing when it is registered already; code that needs a tree calls them so
// that it does not depend on the linker having kept the static registration.
//
// The product pictures (":/images/" plus the picture names of the product catalogue).
void registerProductPictures();
// The common resources: fonts (":/font/"), the general style sheet
// (":/qss/tonvale_style.qss"), widget pictures, icons, busy animations and the
// brand pictures (":/images/").
void registerCommonResources();
// The DSP screens' resources: the DSP style sheet (":/qss/tonvale_dsp_style.qss"),
// the cabin and speaker pictures and the time-alignment help pictures.
void registerDspResources();
