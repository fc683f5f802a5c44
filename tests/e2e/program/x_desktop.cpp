/*
 * Runs a private X server for whole-program tests and looks at it or acts on it from the test
 * process. Two routes lead to that server: Xlib calls over the connection opened by
 * VirtualScreen::start() read windows, pixels and the clipboard, while DesktopUser starts a
 * separate command-line tool for each action and passes it the display name. Functions taking a
 * Display need start() to have returned true first. Results are plain bools, optionals or images,
 * so a test decides itself what counts as a failure.
 */
#include "x_desktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSet>
#include <QThread>

#include <X11/Xutil.h>

namespace vn::test {

bool VirtualScreen::start()
{
    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output, so parallel runs don't clash. The depth of 24 is what screenshot() relies on when it
    // reads pixels as RGB.
    m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (!m_server.waitForStarted(10000))
        return false;
    // Xvfb reports its display number once it accepts connections.
    QByteArray number;
    // One deadline covers the whole loop: each wait gets only the time that is left, so output
    // arriving in pieces can't stretch it past 30 s.
    const QDeadlineTimer deadline(30000);
    while (!number.contains('\n') && !deadline.hasExpired()) {
        if (!m_server.waitForReadyRead(int(deadline.remainingTime())))
            break;
        number += m_server.readAllStandardOutput();
    }
    // The newline marks the number as complete. Without this check a partial "1" of "12\n" could
    // be taken for the display; the full text gives ":12".
    if (!number.contains('\n'))
        return false;
    m_name = ":" + number.trimmed();
    m_display = XOpenDisplay(m_name.constData());
    return m_display != nullptr;
}

VirtualScreen::~VirtualScreen()
{
    // The connection is closed while the server still runs. Xlib ends the whole process when it
    // finds its server gone, so terminating first could take the test down.
    if (m_display)
        XCloseDisplay(m_display);
    m_server.terminate();
    m_server.waitForFinished(10000);
}

namespace {

int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

void tolerateVanishedWindows()
{
    // Xlib's default handler prints the error and exits. The replacement holds for the whole
    // process and every display, so after this call a failed request shows only in the return
    // value of the call that made it.
    XSetErrorHandler(ignoreXErrors);
}

QProcessEnvironment freshUserEnvironment(const QTemporaryDir &root, const QString &display)
{
    // Starts from the test's own environment so that PATH and the like survive; insert() replaces
    // a variable that is already set. The folders lie under root, which must outlive the program
    // using them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_CACHE_HOME", root.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", root.path());
    QDir().mkpath(root.filePath("home"));
    return env;
}

namespace {

// The title as the program sets it: the UTF-8 name where there is one (Qt
// leaves the old Latin-1 name empty for some windows), else the old name.
QByteArray windowTitle(Display *display, Window window)
{
    QByteArray title;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // The length of 1024 counts 32-bit units, so up to 4096 bytes are read. A property of another
    // type comes back with a count of 0, which leaves the title empty and leads to the older name
    // below.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 8)
            title = QByteArray(reinterpret_cast<const char *>(data), int(count));
        XFree(data);
    }
    char *name = nullptr;
    if (title.isEmpty() && XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

} // namespace

std::optional<Window> findViewableWindow(Display *display, const char *title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are searched. That is enough without a window manager, as
    // nothing wraps top-level windows in frames.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        // The title is compared first and must match exactly. A window that vanished since the
        // query yields an empty title or failed attributes and is passed over, provided X errors
        // are tolerated.
        if (windowTitle(display, children[i]) == title &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

QImage screenshot(Display *display)
{
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage *shot = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!shot)
        return {};
    QImage image(attributes.width, attributes.height, QImage::Format_RGB32);
    // Pixels are copied one by one, and the alpha byte is forced to 0xff because Format_RGB32
    // expects it: 0x102030 becomes 0xff102030.
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            image.setPixel(x, y, 0xff000000u | XGetPixel(shot, x, y));
    XDestroyImage(shot);
    return image;
}

QRect windowRect(Display *display, Window window)
{
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0, y = 0;
    XGetWindowAttributes(display, window, &attributes);
    // The window's own corner (0, 0) is translated to root coordinates, since the position in the
    // attributes is relative to the parent. The result can go straight to DesktopUser's pointer
    // methods.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

int colourCount(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

void requestClose(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which may
    // still decline to close. The flush matters because no later call here would push the request
    // out.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

std::optional<QString> clipboardText(Display *display)
{
    // The owner of the clipboard writes its text into a property of a window
    // of ours and says so with a SelectionNotify event.
    const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "TONVALE_TEST_CLIPBOARD", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), utf8, property, requestor,
                      CurrentTime);
    XFlush(display);
    XEvent event{};
    const bool answered = waitUntil(
        [&] { return XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event) != 0; }, 10000);
    std::optional<QString> text;
    // A property of None means that the owner refused the conversion or that nobody owns the
    // clipboard.
    if (answered && event.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        // Reads up to 65536 units of 4 bytes and deletes the property once it is read to the end.
        // The type check rejects answers that aren't plain UTF-8, such as an incremental transfer.
        // An empty text still gives a value, unlike no answer.
        if (XGetWindowProperty(display, requestor, property, 0, 1 << 16, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            type == utf8 && format == 8)
            text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
        if (data)
            XFree(data);
    }
    XDestroyWindow(display, requestor);
    return text;
}

bool waitUntil(const std::function<bool()> &condition, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so it runs at least once even with a bound of 0.
    // With a bound of 50 it is tried at about 0, 20, 40 and 60 ms, then the wait gives up.
    while (!condition()) {
        if (clock.elapsed() > boundMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

bool DesktopUser::run(const QString &tool, const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    process.setProcessEnvironment(env);
    process.start(tool, arguments);
    // False also covers a tool that isn't installed or that runs past 30 s; the QProcess
    // destructor kills one still running. The exit status comes before the code, as a crashed
    // process has no meaningful code.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool DesktopUser::focus(Window window) const
{
    return run("xdotool", {"windowfocus", "--sync", QString::number(window)});
}

bool DesktopUser::click(QPoint at) const
{
    // Move and click go in one command, and --sync holds the click back until the pointer has
    // moved.
    return run("xdotool",
               {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

bool DesktopUser::press(QPoint at) const
{
    // Leaves the button held down; press(), moveTo() and release() in that order make a drag.
    return run("xdotool",
               {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "mousedown", "1"});
}

bool DesktopUser::moveTo(QPoint at) const
{
    return run("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
}

bool DesktopUser::release() const
{
    return run("xdotool", {"mouseup", "1"});
}

bool DesktopUser::key(const QString &combination) const
{
    return run("xdotool", {"key", "--clearmodifiers", combination});
}

bool DesktopUser::type(const QString &text) const
{
    return run("xdotool", {"type", "--delay", "5", text});
}

bool DesktopUser::shoot(const QString &path) const
{
    return run("import", {"-window", "root", path});
}

} // namespace vn::test
