/*
 * Routes a Qt object's public signals into one empty slot and turns an activation into a handler
 * call with the signal's name and copied arguments. The slot index must be set before an object is
 * registered, because the connections go to the method at that index. Registering connects the
 * signals unmarked; marking a name later only opens its delivery, which the metacall override
 * checks at each emission.
 */
#include "luabind/element_signal_mapper.h"

#include <QMetaMethod>

namespace vnluabind::widget {

ElementSignalMapperBase::ElementSignalMapperBase(QObject *parent)
    : QObject(parent)
{}

void ElementSignalMapperBase::setHandler(Handler handler)
{
    std::lock_guard guard(m_mutex);
    m_handler = std::move(handler);
}

void ElementSignalMapperBase::clearHandler()
{
    // Takes the old handler so that it is destroyed after the inner scope has released the mutex;
    // whatever its captures run on destruction may then use the mapper again.
    Handler old;
    {
        std::lock_guard guard(m_mutex);
        old.swap(m_handler);
    }
}

int ElementSignalMapperBase::signalIndex(const QString &name)
{
    std::lock_guard guard(m_mutex);
    return m_signalIndexes.value(name, -1);
}

bool ElementSignalMapperBase::markRegistered(const QString &name)
{
    std::lock_guard guard(m_mutex);
    auto it = m_signals.find(name);
    if (it == m_signals.end())
        return false;
    it.value() = true;
    return true;
}

QStringList ElementSignalMapperBase::signalNames()
{
    std::lock_guard guard(m_mutex);
    return m_signals.keys();
}

void ElementSignalMapperBase::registerObject(QObject *object)
{
    if (!object)
        return;
    std::lock_guard guard(m_mutex);
    const QMetaObject *own = metaObject();
    const QMetaMethod slot = own->method(m_slotIndex);
    const QMetaObject *meta = object->metaObject();
    m_object = object;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || method.access() != QMetaMethod::Public)
            continue;
        const QString name = QString::fromLatin1(method.name());
        // Overloads share one entry: QObject declares destroyed(QObject*) before destroyed(), so
        // only the first one's index is kept and connected.
        if (m_signals.contains(name))
            continue;
        m_signals.insert(name, false);
        m_signalIndexes.insert(name, i);
        // By meta-method: the activation then goes through qt_metacall, where
        // the mapper learns which signal fired.
        QObject::connect(object, method, this, slot, Qt::DirectConnection);
    }
    connect(object, &QObject::destroyed, this, [this] { unregisterObject(); });
}

void ElementSignalMapperBase::unregisterObject()
{
    // Taken and cleared in one locked step, so a second call finds null and disconnects nothing.
    // The maps keep their names.
    QObject *object;
    {
        std::lock_guard guard(m_mutex);
        object = m_object;
        m_object = nullptr;
    }
    if (object)
        QObject::disconnect(object, nullptr, this, nullptr);
}

void ElementSignalMapperBase::handleRegisteredObjectSignal() {}

ElementSignalMapper *ElementSignalMapper::create()
{
    auto *mapper = new ElementSignalMapper(nullptr);
    mapper->m_slotIndex = mapper->metaObject()->indexOfMethod("handleRegisteredObjectSignal()");
    return mapper;
}

int ElementSignalMapper::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    // The id still counts from QObject's first method here, like m_slotIndex; the base call below
    // subtracts the inherited methods.
    if (call == QMetaObject::InvokeMetaMethod && id == m_slotIndex) {
        Handler handler;
        QObject *from = nullptr;
        QString name;
        QList<QVariant> values;
        {
            std::lock_guard guard(m_mutex);
            from = sender();
            const int signal = senderSignalIndex();
            if (from && signal >= 0 && m_handler) {
                const QMetaMethod method = from->metaObject()->method(signal);
                name = QString::fromLatin1(method.name());
                if (m_signals.value(name, false)) {
                    values.reserve(method.parameterCount());
                    // arguments[0] is the place for a return value, so a signal with two
                    // parameters reads arguments[1] and arguments[2].
                    for (int i = 0; i < method.parameterCount(); ++i)
                        values.append(QVariant(method.parameterMetaType(i), arguments[i + 1]));
                    handler = m_handler;
                }
            }
        }
        // Called without the mutex: Lua run inline by an unthreaded State
        // may emit again.
        if (handler)
            handler(from, name, values);
    }
    return ElementSignalMapperBase::qt_metacall(call, id, arguments);
}

} // namespace vnluabind::widget
