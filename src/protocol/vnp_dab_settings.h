#pragma once

// The device's DAB settings block. No job of the engine moves it yet: the
// connection carries a pointer to one through its DAB request signals and
// never looks inside, so the record stays opaque until a DAB job defines it.
struct VnpDabSettings;
