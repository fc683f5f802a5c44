// ThreadSanitizer build only. Qt is not instrumented, so the ordering its
// event queue and connection lists give (a signal queued on one thread and
// delivered on another, a functor posted to an object's thread, a deleteLater,
// a connection made before another thread emits) is invisible to the
// sanitizer, and every hand-over of our data through Qt would read as a race.
// These wrappers take the place of the Qt entry points our code calls and
// tell the sanitizer about that ordering, per object: the posting side
// releases the object (sender, receiver or context), the delivering side
// acquires it before the event runs. Qt's own internal calls are untouched, and
// our own unsynchronised accesses are still reported.
#include "tsan_qt_handover.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QtCore/private/qobject_p.h>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn> Fn realQt(const char *symbol)
{
    void *fn = dlvsym(RTLD_NEXT, symbol, "Qt_6");
    if (!fn) {
        std::fprintf(stderr, "Qt entry point %s not found\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

// The sanitizer keeps its ordering per address. An object's own address
// cannot serve: a queued event's sender may be freed on another thread while
// the event is delivered, and the sanitizer's record for a freed address goes
// with it. Objects share a fixed table of cells instead (a shared cell only
// orders a little more than Qt does).
constexpr std::size_t SyncCells = 4096;
char g_objectSync[SyncCells];

void *syncCell(const void *object)
{
    return &g_objectSync[(reinterpret_cast<std::uintptr_t>(object) >> 4) % SyncCells];
}

void releaseObject(const void *object)
{
    if (object)
        __tsan_release(syncCell(object));
}

void acquireObject(const void *object)
{
    if (object)
        __tsan_acquire(syncCell(object));
}

// Slot objects are freed by Qt when a connection goes (a disconnect, the
// destruction of its sender or receiver), on whichever thread that happens,
// after a call of the slot on another thread has returned: every emit's end
// is released here and acquired where connections may be freed.
char g_emitsDone;

void emitDone(const QObject *sender)
{
    releaseObject(sender);
    __tsan_release(&g_emitsDone);
}

// An emit on another thread may free the slot objects of connections that a
// disconnect or a destroyed receiver left behind; it runs after those.
char g_connectionsChanged;

void beforeConnectionsGo()
{
    __tsan_acquire(&g_emitsDone);
}

void connectionsGone()
{
    __tsan_release(&g_connectionsChanged);
}

void beforeEmit(const QObject *sender)
{
    __tsan_acquire(&g_connectionsChanged);
    acquireObject(sender);
    releaseObject(sender);
}

// Runs on the receiving thread before every event is delivered.
bool beforeDelivery(void **data)
{
    auto *receiver = static_cast<QObject *>(data[0]);
    auto *event = static_cast<QEvent *>(data[1]);
    acquireObject(receiver);
    if (event && event->type() == QEvent::MetaCall)
        acquireObject(static_cast<QAbstractMetaCallEvent *>(event)->sender());
    return false;
}

// Stands between Qt and a slot object made by our code, to order each call
// of the slot after the slot was made. An emit on another thread that began
// before the connection was made still calls it (Qt reads the connection list
// after the emit's acquire above), so the emit's acquire alone does not
// cover what the slot's functor captured.
class AnnotatedSlot : public QtPrivate::QSlotObjectBase
{
public:
    explicit AnnotatedSlot(QtPrivate::QSlotObjectBase *inner)
        : QSlotObjectBase(&impl)
        , m_inner(inner)
    {
        __tsan_release(syncCell(this));
    }

private:
    static void impl(int which, QSlotObjectBase *base, QObject *receiver, void **args, bool *ret)
    {
        auto *self = static_cast<AnnotatedSlot *>(base);
        switch (which) {
        case Destroy:
            // After every call: Qt's count of the calls under way, which
            // decides who frees the slot, is not seen by the sanitizer.
            __tsan_acquire(syncCell(self));
            self->m_inner->destroyIfLastRef();
            delete self;
            break;
        case Call:
            __tsan_acquire(syncCell(self));
            self->m_inner->call(receiver, args);
            __tsan_release(syncCell(self));
            break;
        case Compare:
            *ret = self->m_inner->compare(args);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase *m_inner;
};

} // namespace

void tonvaleInstallQtHandoverAnnotations()
{
    QInternal::registerCallback(QInternal::EventNotifyCallback, beforeDelivery);
}

// An emit: a direct slot runs after whatever connected it, a queued one sees
// what the emitting thread wrote before the emit.
void QMetaObject::activate(QObject *sender, const QMetaObject *m, int localSignalIndex, void **argv)
{
    static const auto real = realQt<void (*)(QObject *, const QMetaObject *, int, void **)>(
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    beforeEmit(sender);
    real(sender, m, localSignalIndex, argv);
    emitDone(sender);
}

void QMetaObject::activate(QObject *sender, int signalOffset, int localSignalIndex, void **argv)
{
    static const auto real =
        realQt<void (*)(QObject *, int, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    beforeEmit(sender);
    real(sender, signalOffset, localSignalIndex, argv);
    emitDone(sender);
}

void QMetaObject::activate(QObject *sender, int signalIndex, void **argv)
{
    static const auto real =
        realQt<void (*)(QObject *, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    beforeEmit(sender);
    real(sender, signalIndex, argv);
    emitDone(sender);
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    static const auto real = realQt<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType,
                                             void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    releaseObject(object);
    // Qt frees the functor on whichever thread lets it go last: the posting
    // thread's release may come after the call on the object's thread.
    return real(object, slot ? new AnnotatedSlot(slot) : nullptr, type, ret);
}

void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority)
{
    static const auto real =
        realQt<void (*)(QObject *, QEvent *, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    releaseObject(receiver);
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    static const auto real = realQt<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    releaseObject(this);
    real(this);
}

QMetaObject::Connection QObject::connectImpl(const QObject *sender, void **signal, const QObject *receiver,
                                             void **slotPtr, QtPrivate::QSlotObjectBase *slot,
                                             Qt::ConnectionType type, const int *types,
                                             const QMetaObject *senderMetaObject)
{
    using Fn = QMetaObject::Connection (*)(const QObject *, void **, const QObject *, void **,
                                           QtPrivate::QSlotObjectBase *, Qt::ConnectionType, const int *,
                                           const QMetaObject *);
    static const auto real =
        realQt<Fn>("_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14"
                   "ConnectionTypeEPKiPK11QMetaObject");
    // The slot object is complete before Qt publishes it to emitting threads.
    releaseObject(sender);
    QtPrivate::QSlotObjectBase *annotated = slot ? new AnnotatedSlot(slot) : nullptr;
    QMetaObject::Connection connection =
        real(sender, signal, receiver, slotPtr, annotated, type, types, senderMetaObject);
    releaseObject(sender);
    return connection;
}

bool QObject::disconnect(const QMetaObject::Connection &connection)
{
    static const auto real = realQt<bool (*)(const QMetaObject::Connection &)>(
        "_ZN7QObject10disconnectERKN11QMetaObject10ConnectionE");
    beforeConnectionsGo();
    const bool disconnected = real(connection);
    connectionsGone();
    return disconnected;
}

// The base destructor every QObject subclass of ours calls; it frees the
// object's connections. Declared by its symbol: its C++ form cannot forward.
extern "C" void _ZN7QObjectD2Ev(QObject *object)
{
    static const auto real = realQt<void (*)(QObject *)>("_ZN7QObjectD2Ev");
    beforeConnectionsGo();
    real(object);
    connectionsGone();
}
