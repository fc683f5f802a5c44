#pragma once

#include <QList>
#include <QStringList>

// Which start-up options main asks AppOptions to load, and the keys of
// "cfg.ini" that set each of them, in the order in which they are tried.
namespace AppOptionKeys {

// Debug mode and the scripting area.
inline const QList<int> StartUpBoolOptionIds = {0, 2};
// The base address of the update server.
inline const QList<int> StartUpStringOptionIds = {0};

inline const QStringList DebugModeKeys = {QStringLiteral("tonvaledebug"), QStringLiteral("kelmoordebug")};
inline const QStringList ScriptingAreaKeys = {QStringLiteral("s"), QStringLiteral("scripting")};
inline const QStringList UpdateServerUrlKeys = {QStringLiteral("r"), QStringLiteral("remoteurl")};

// The keys of a boolean or string option id; empty for an id without keys.
QStringList boolOptionKeys(int id);
QStringList stringOptionKeys(int id);

} // namespace AppOptionKeys
