#pragma once

#include <QByteArray>

namespace vn::test {

// A tune of two presets whose second preset's id does not read ("1x"): a
// reader that ignored the fault adopted it, and the next save lost the second
// preset's name and its -7 dB gain.
inline QByteArray twoPresetTuneWithABadSecondId(const char *speaker = "FrontLeftTweeter")
{
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" name="Two presets" profile="0">
    <outputs count="1">
        <map speaker=")") +
           speaker + R"(" channel="0"/>
    </outputs>
    <profile id="0" name="Day">
        <master gain="-1.00"/>
    </profile>
    <profile id="1x" name="Night">
        <master gain="-7.00"/>
    </profile>
</Project>
)";
}

} // namespace vn::test
