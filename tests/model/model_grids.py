"""The model's frequency grids as the fixture scripts compute them: 512
points up to half of 48 kHz, the logarithmic one from 20 Hz."""

import math

N = 512
FS = 48000.0
LOW = 20.0
HIGH = 24000.0
LOG_MIN = math.log10(LOW)
LOG_MAX = math.log10(HIGH)
LOG_RANGE = LOG_MAX - LOG_MIN
