#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <mutex>

namespace vnluabind::widget {

// Catches every public signal of one Qt object through one slot and hands
// those that Lua registered, with their arguments as QVariants, to its
// handler. Lives on the GUI thread.
class ElementSignalMapperBase : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(QObject *sender, QString signalName, QList<QVariant> arguments)>;

    explicit ElementSignalMapperBase(QObject *parent = nullptr);

    void setHandler(Handler handler);
    void clearHandler();

    // The signal's index in the registered object's meta-object, or -1.
    int signalIndex(const QString &name);
    // Marks the signal as registered; false when the object has none of
    // that name.
    bool markRegistered(const QString &name);
    QStringList signalNames();

public slots:
    // Connects the object's public signals: of several with one name, the
    // first declared.
    void registerObject(QObject *object);
    void unregisterObject();
    void handleRegisteredObjectSignal();

protected:
    // Guards the maps, the handler and the dispatch; not recursive, and
    // never held while a State lock is taken.
    std::mutex m_mutex;
    Handler m_handler;
    QMap<QString, bool> m_signals;
    QMap<QString, int> m_signalIndexes;
    int m_slotIndex = -1;
    // Only for cutting the connections while the object is destroyed.
    QObject *m_object = nullptr;
};

class ElementSignalMapper : public ElementSignalMapperBase
{
public:
    // On the GUI thread: a new mapper without parent.
    static ElementSignalMapper *create();

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

private:
    using ElementSignalMapperBase::ElementSignalMapperBase;
};

} // namespace vnluabind::widget
