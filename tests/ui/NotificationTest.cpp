// Notifications on a session bus of the test's own (the program runs under dbus-run-session): the
// notification server is python-dbusmock's, whose recorded calls are read back over the bus with
// their typed arguments; the urgency hint is read with xprop while another client's window
// (xmessage) has the focus.
#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

constexpr const char* k_server = "org.freedesktop.Notifications";

GDBusConnection* Bus()
{
    static GDBusConnection* s_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return s_bus;
}

bool ServerHasOwner()
{
    GVariant* reply = g_dbus_connection_call_sync(Bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", k_server),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr)
    {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

struct Notified
{
    std::string appName, icon, summary, body;
};

// The Notify calls the mock server has recorded so far.
std::vector<Notified> NotifyCalls()
{
    std::vector<Notified> calls;
    GVariant* reply = g_dbus_connection_call_sync(Bus(), k_server, "/org/freedesktop/Notifications",
                                                  "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                                  G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr)
        return calls;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 time = 0;
    const gchar* method = nullptr;
    GVariantIter* arguments = nullptr;
    while (g_variant_iter_next(iter, "(t&sav)", &time, &method, &arguments))
    {
        std::vector<GVariant*> values;
        for (GVariant* value = nullptr; g_variant_iter_next(arguments, "v", &value);)
            values.push_back(value);
        if (g_strcmp0(method, "Notify") == 0 && values.size() == 8)
            calls.push_back({.appName = g_variant_get_string(values[0], nullptr),
                             .icon = g_variant_get_string(values[2], nullptr),
                             .summary = g_variant_get_string(values[3], nullptr),
                             .body = g_variant_get_string(values[4], nullptr)});
        for (GVariant* value : values)
            g_variant_unref(value);
        g_variant_iter_free(arguments);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return calls;
}

// A program the test started, ended by its id when the test is done with it.
class Started
{
public:
    Started(const std::vector<std::string>& argv, const Redirections& redirections)
        : m_pid(StartProgram(argv, redirections))
    {
    }
    ~Started()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGTERM);
            WaitForProgram(m_pid);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    bool IsRunning() const { return m_pid > 0; }

private:
    pid_t m_pid;
};

// python-dbusmock's notification server with the given capabilities.
class MockServer
{
public:
    explicit MockServer(const std::string& capabilities)
        : m_program({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                     "{\"capabilities\": \"" + capabilities + "\"}"},
                    {.output = "/dev/null", .seconds = 120}),
          m_up(m_program.IsRunning() && WaitUntil(ServerHasOwner))
    {
    }
    bool IsUp() const { return m_up; }

private:
    Started m_program;
    bool m_up;
};

// Another client's window, given the focus.
class OtherWindow
{
public:
    OtherWindow()
        : m_program({"xmessage", "-name", "other", "-title", "Other Client", "elsewhere"},
                    {.output = "/dev/null", .error = "/dev/null", .seconds = 120})
    {
        const unsigned long window = FindVisibleWindow("^Other Client$");
        if (window != 0)
        {
            RunProgram({"xdotool", "windowactivate", "--sync", std::to_string(window)}, {.seconds = 30});
            m_focused = TurnLoopUntil([&] { return ActiveWindow() == window; });
        }
    }
    bool HasFocus() const { return m_focused; }

private:
    Started m_program;
    bool m_focused = false;
};

bool Urgent(unsigned long window)
{
    return RunProgram({"xprop", "-id", std::to_string(window), "WM_HINTS"}, {.seconds = 30}).output.find("rgency") !=
           std::string::npos;
}

class NotificationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        ASSERT_NE(nullptr, Bus()) << "the test runs on a session bus of its own";
        ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == m_backend.MainWindowId(); }));
    }

    // Time for a notification to reach the server, when one were sent.
    static void TurnAWhile() { TurnLoopUntil([] { return false; }, 1); }

    GtkBackend m_backend{
        {.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Notified", .showMainWindow = true, .stop = {}, .openURL = {}}};
};

const std::string k_title = "Orrenhold \"Tide\" \\ <b>";
const std::string k_message = "Done: \"quoted\" back\\slash <i>&amp; \xc3\xa9t\xc3\xa9 \xe2\x9c\x93";

TEST_F(NotificationTest, InFrontNothingHappens)
{
    MockServer server("body body-markup");
    ASSERT_TRUE(server.IsUp());
    // The toolkit hears of its focus a moment after the display gave it.
    TurnAWhile();
    m_backend.NotifyUser(k_title, k_message);
    TurnAWhile();
    EXPECT_TRUE(NotifyCalls().empty());
    EXPECT_FALSE(Urgent(m_backend.MainWindowId()));
}

// Behind another window: the hint, and the texts arrive exactly, the body escaped only for a server
// that reads markup.
TEST_F(NotificationTest, BehindTheHintIsSetAndTheTextsArriveExactly)
{
    const struct
    {
        const char* capabilities;
        std::string body;
        bool bundleIcon;
    } cases[] = {
        {"body body-markup", "Done: &quot;quoted&quot; back\\slash &lt;i&gt;&amp;amp; \xc3\xa9t\xc3\xa9 \xe2\x9c\x93", false},
        {"body", k_message, true},
    };
    TempDir dir;
    MakeFolders(dir / "My Game.app/Contents/Resources");
    WriteTextFile(dir / "My Game.app/Contents/Resources/Icon.png", "an icon");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.capabilities);
        Velmoran::Platform::SetApplicationBundlePath(c.bundleIcon ? dir / "My Game.app" : "");
        MockServer server(c.capabilities);
        ASSERT_TRUE(server.IsUp());
        OtherWindow other;
        ASSERT_TRUE(other.HasFocus());
        m_backend.NotifyUser(k_title, k_message);
        ASSERT_TRUE(TurnLoopUntil([] { return !NotifyCalls().empty(); }));
        const std::vector<Notified> calls = NotifyCalls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(k_title, calls[0].appName);
        EXPECT_EQ(k_title, calls[0].summary);
        EXPECT_EQ(c.body, calls[0].body);
        EXPECT_EQ(c.bundleIcon ? "file://" + dir / "My%20Game.app/Contents/Resources/Icon.png" : "", calls[0].icon);
        EXPECT_TRUE(Urgent(m_backend.MainWindowId()));
    }
    Velmoran::Platform::SetApplicationBundlePath("");
}

// Nothing owns the server's name: no call goes to it (a call could make the bus start one), as
// dbus-monitor sees the bus; only the question whether it has an owner.
TEST_F(NotificationTest, WithoutAServerNothingIsSent)
{
    ASSERT_FALSE(ServerHasOwner());
    TempDir dir;
    auto monitor = std::make_unique<Started>(std::vector<std::string>{"dbus-monitor", "--session"},
                                             Redirections{.output = dir / "monitor", .seconds = 120});
    ASSERT_TRUE(monitor->IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return ReadTextFile(dir / "monitor").find("NameAcquired") != std::string::npos; }));
    OtherWindow other;
    ASSERT_TRUE(other.HasFocus());
    m_backend.NotifyUser(k_title, k_message);
    EXPECT_TRUE(TurnLoopUntil([&] { return ReadTextFile(dir / "monitor").find("member=NameHasOwner") != std::string::npos; }));
    TurnAWhile();
    monitor.reset();
    const std::string seen = ReadTextFile(dir / "monitor");
    EXPECT_EQ(std::string::npos, seen.find("destination=org.freedesktop.Notifications")) << seen;
    EXPECT_TRUE(Urgent(m_backend.MainWindowId()));
}

} // namespace
