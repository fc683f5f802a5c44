#pragma once

#include "base/singleton_interface.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class AppOptionsPrivate;

// The start-up switches of the program: read once from "cfg.ini" in the
// user's application data folder (group "Options") and constant afterwards.
// Each option has a list of alternative keys; the first key present decides.
class AppOptions : public QObject, public SingletonInterface
{
    Q_OBJECT
public:
    // Boolean option ids.
    enum BoolOption {
        DebugMode = 0,
        ScriptingArea = 2,
    };
    // String option ids.
    enum StringOption {
        UpdateServerUrl = 0,
    };

    static AppOptions *instance();

    ~AppOptions() override;
    void initialize() override;

    // The ids that load() reads; an id without keys reads nothing.
    void setBoolOptionIds(const QList<int> &ids);
    void setStringOptionIds(const QList<int> &ids);

    // Reads folder + "/cfg.ini". When the folder has none, a "cfg.ini" beside
    // the program is copied there first and removed only once the copy
    // succeeded, so a failed copy is tried again at the next start.
    void load(const QString &folder);

    // False for an id without an entry.
    bool option(int id) const;
    // A null text for an id without an entry.
    QString stringOption(int id) const;

private:
    template <class T> friend T * ::singletonInstance(T *&);
    AppOptions();

    std::unique_ptr<AppOptionsPrivate> d;
};
