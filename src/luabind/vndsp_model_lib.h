#pragma once

#include "scripting/lua_bind.h"
#include "scripting/lua_lib.h"

namespace vndsp::model {
class DspModel;
class SpeakerModel;
class MasterModel;
class HeadunitModel;
} // namespace vndsp::model

namespace vnluabind {

// The "vndspmodel" module: "instance" gives a new object over the DSP model.
//
// The model belongs to the GUI thread: every member reads or changes it in
// one call there (a bounded, stoppable wait from the Lua thread; a tune file
// is first read through on the script's thread), and goes through the
// model's own setters, so a change is stored, marked modified and sent to the
// device as an edit on screen would be.
class VnDspModelLib : public vnlua::Lib
{
public:
    VnDspModelLib();
    ~VnDspModelLib() override;

    // Pushes a new model object; returns 1.
    static int instance(lua_State *L);
};

// The tune: its name, profiles, speakers, mapping and parts.
class DspModelBind : public vnlua::Bind
{
public:
    // Over the given model, or the model singleton without one.
    explicit DspModelBind(vnlua::State *state, vndsp::model::DspModel *model = nullptr);
    ~DspModelBind() override;

    int masterModel(lua_State *L);
    int headunitModel(lua_State *L);
    int name(lua_State *L);
    int currentSpeaker(lua_State *L);
    int currentSpeakerType(lua_State *L);
    int enabledSpeakers(lua_State *L);
    int getSpeakers(lua_State *L);
    int getMappedSpeakers(lua_State *L);
    int channelMapping(lua_State *L);
    int profile(lua_State *L);
    int profileName(lua_State *L);
    int muteAllSpeakers(lua_State *L);
    // The load's code, a sequence of one text per part of the file the load
    // passed over (the first few; empty when none was), and how many parts
    // it passed over in all.
    int loadConfiguration(lua_State *L);
    int reset(lua_State *L);

protected:
    void registerMembers() override;

private:
    vndsp::model::DspModel *m_model;
};

// One speaker of one profile: crossover, gain, mute and pass-through.
class SpeakerModelBind : public vnlua::Bind
{
public:
    SpeakerModelBind(vnlua::State *state, vndsp::model::SpeakerModel *speaker);
    ~SpeakerModelBind() override;

    int id(lua_State *L);
    int name(lua_State *L);
    int filterType(lua_State *L);
    int setFilterType(lua_State *L);
    int filterDesign(lua_State *L);
    int setFilterDesign(lua_State *L);
    int loP(lua_State *L);
    int setLoP(lua_State *L);
    int loPSlope(lua_State *L);
    int setLoPSlope(lua_State *L);
    int hiP(lua_State *L);
    int setHiP(lua_State *L);
    int hiPSlope(lua_State *L);
    int setHiPSlope(lua_State *L);
    int gainDb(lua_State *L);
    int setGainDb(lua_State *L);
    int mute(lua_State *L);
    int setMute(lua_State *L);
    int passthrough(lua_State *L);
    int setPassthrough(lua_State *L);

protected:
    void registerMembers() override;
    std::string toString() override;

private:
    vndsp::model::SpeakerModel *m_speaker;
};

// The master model of a profile: its gain in whole dB.
class MasterModelBind : public vnlua::Bind
{
public:
    MasterModelBind(vnlua::State *state, vndsp::model::MasterModel *master);
    ~MasterModelBind() override;

    int gainDb(lua_State *L);
    int setGainDb(lua_State *L);

protected:
    void registerMembers() override;
    std::string toString() override;

private:
    vndsp::model::MasterModel *m_master;
};

// The head unit's tone, fader and volume values, signed 8-bit each.
class HeadunitModelBind : public vnlua::Bind
{
public:
    HeadunitModelBind(vnlua::State *state, vndsp::model::HeadunitModel *headunit);
    ~HeadunitModelBind() override;

    template <int Field> int get(lua_State *L);
    template <int Field> int set(lua_State *L);

protected:
    void registerMembers() override;
    std::string toString() override;

private:
    vndsp::model::HeadunitModel *m_headunit;
};

} // namespace vnluabind
