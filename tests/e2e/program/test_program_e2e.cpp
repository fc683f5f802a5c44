#include "qt_printers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>

namespace {

// Windows come and go while we look at them; a failed request on a vanished
// window is expected and must not end the test process.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

// A virtual screen of its own: Xvfb picks a free display and reports its
// number once it accepts connections.
class VirtualScreen
{
public:
    bool start()
    {
        m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
        if (!m_server.waitForStarted(10000))
            return false;
        QByteArray number;
        const QDeadlineTimer deadline(30000);
        while (!number.contains('\n') && !deadline.hasExpired()) {
            if (!m_server.waitForReadyRead(int(deadline.remainingTime())))
                break;
            number += m_server.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return false;
        m_name = ":" + number.trimmed();
        m_display = XOpenDisplay(m_name.constData());
        return m_display != nullptr;
    }
    ~VirtualScreen()
    {
        if (m_display)
            XCloseDisplay(m_display);
        m_server.terminate();
        m_server.waitForFinished(10000);
    }
    QString name() const { return QString::fromLatin1(m_name); }
    Display *display() const { return m_display; }

private:
    QProcess m_server;
    QByteArray m_name;
    Display *m_display = nullptr;
};

// The top-level window with the given title that is mapped and viewable.
std::optional<Window> findViewableWindow(Display *display, const char *title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &name) && name) {
            if (qstrcmp(name, title) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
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

// What a window manager sends when the user closes a window.
void requestClose(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace

TEST(ProgramE2e, StartsShowsItsWindowAndClosesOnRequest)
{
    XSetErrorHandler(ignoreXErrors);
    VirtualScreen screen;
    ASSERT_TRUE(screen.start()) << "Xvfb did not start";

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", screen.name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_CACHE_HOME", root.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", root.path());
    QDir().mkpath(root.filePath("home"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TONVALE_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    // The window appears, then draws; both are the program's own pace, so
    // they are polled with a generous bound.
    Display *display = screen.display();
    std::optional<Window> window;
    QImage shot;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && program.state() == QProcess::Running) {
        if (!window)
            window = findViewableWindow(display, "Tonvale DSP - v26.11.0");
        if (window) {
            shot = screenshot(display);
            if (colourCount(shot.copy(windowRect(display, *window))) > 8)
                break;
        }
        QThread::msleep(50);
    }
    ASSERT_TRUE(window.has_value()) << program.readAllStandardError().toStdString();
    const QString artefact = QStringLiteral(TONVALE_ARTEFACT_DIR "/program_e2e.png");
    ASSERT_TRUE(shot.save(artefact)) << artefact.toStdString();
    const QRect area = windowRect(display, *window);
    EXPECT_GE(area.width(), 320);
    EXPECT_GE(area.height(), 200);
    EXPECT_GT(colourCount(shot.copy(area)), 8) << "the window is blank";

    requestClose(display, *window);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_FALSE(findViewableWindow(display, "Tonvale DSP - v26.11.0").has_value());
}
