#pragma once

// The program's desktop in whole-program tests: a virtual X screen of its
// own, what is on it, and the user's mouse and keys sent from outside the
// program (xdotool), the way a person at the screen would work.

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <X11/Xlib.h>

#include <functional>
#include <optional>

namespace vn::test {

// Xvfb on a free display, started by start(); it ends with the object.
class VirtualScreen
{
public:
    bool start();
    ~VirtualScreen();
    QString name() const { return QString::fromLatin1(m_name); }
    Display *display() const { return m_display; }

private:
    QProcess m_server;
    QByteArray m_name;
    Display *m_display = nullptr;
};

// Windows come and go while the test looks at them: a failed request on a
// vanished window is expected and must not end the test process.
void tolerateVanishedWindows();

// The program's environment on the screen: the X platform, and a fresh home
// and XDG folders under root, so no test sees a user's settings.
QProcessEnvironment freshUserEnvironment(const QTemporaryDir &root, const QString &display);

// The top-level window with the given title that is mapped and viewable.
std::optional<Window> findViewableWindow(Display *display, const char *title);
QImage screenshot(Display *display);
QRect windowRect(Display *display, Window window);
int colourCount(const QImage &image);
// What a window manager sends when the user closes a window.
void requestClose(Display *display, Window window);

// The text on the clipboard, as a program holding it hands it out; nothing
// when no owner answers with text.
std::optional<QString> clipboardText(Display *display);

// Polls the condition until it holds or the bound passes; the program runs in
// its own process, so there is nothing to wait on but what it shows.
bool waitUntil(const std::function<bool()> &condition, int boundMs);

// The user's input and ImageMagick's screenshots on one screen.
class DesktopUser
{
public:
    explicit DesktopUser(QString display)
        : m_display(std::move(display))
    {}

    // There is no window manager: the window gets the keyboard only when
    // asked to take it.
    bool focus(Window window) const;
    bool click(QPoint at) const;
    bool press(QPoint at) const;
    bool moveTo(QPoint at) const;
    bool release() const;
    bool key(const QString &combination) const;
    bool type(const QString &text) const;
    // The whole screen into a PNG file, taken from outside the program.
    bool shoot(const QString &path) const;

private:
    bool run(const QString &tool, const QStringList &arguments) const;

    QString m_display;
};

} // namespace vn::test
