/*
 * Sends one desktop notification as a chain of asynchronous D-Bus steps: get the session bus, ask
 * whether the server's name has an owner, ask for its capabilities, then Notify. The only state is
 * one heap object handed along as callback data. Each callback takes it into a unique_ptr and
 * releases it only to start the next call, so stopping at any step frees it and drops its bus
 * reference. Errors end the chain silently.
 */
#include "platform/ui/gtk/DesktopNotification.h"

#include <gio/gio.h>

#include <memory>

namespace Velmoran::UI
{

namespace
{

constexpr const char* k_serverName = "org.freedesktop.Notifications";
constexpr const char* k_serverPath = "/org/freedesktop/Notifications";
// The limit for each call, not for the chain: the three calls may together wait up to 15 seconds.
constexpr int k_callMs = 5000;

struct Notification
{
    std::string title;
    std::string message;
    std::string iconPath;
    // Null until OnBus stores the reference it receives; the destructor gives that one back.
    GDBusConnection* bus = nullptr;

    ~Notification()
    {
        if (bus != nullptr)
            g_object_unref(bus);
    }
};

// A copy of GLib's text, which is freed; "" for null.
std::string Take(gchar* text)
{
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// A D-Bus string must be UTF-8: stray bytes become replacement characters.
std::string ValidText(const std::string& text)
{
    return Take(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Takes the call's reply: null when it failed.
GVariant* Finish(GObject* bus, GAsyncResult* result)
{
    return g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
}

// Consumes `arguments` when it is floating, as g_variant_new returns it. GIO fails a reply that
// does not match `replyType`, so a callback may unpack a non-null reply with the matching format
// unchecked.
void Call(Notification* notification, const char* destination, const char* path, const char* interface,
          const char* method, GVariant* arguments, const char* replyType, GAsyncReadyCallback done)
{
    // Never autostart: a server that is not running is not started for us.
    g_dbus_connection_call(notification->bus, destination, path, interface, method, arguments,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, k_callMs, nullptr, done,
                           notification);
}

void OnNotified(GObject* bus, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Notification> notification(static_cast<Notification*>(data));
    if (GVariant* reply = Finish(bus, result))
        g_variant_unref(reply);
}

void OnCapabilities(GObject* bus, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Notification> notification(static_cast<Notification*>(data));
    GVariant* reply = Finish(bus, result);
    if (reply == nullptr)
        return;
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    // The "&s" strings point into the reply, so it is released only after the loop.
    for (const gchar* capability = nullptr; g_variant_iter_next(capabilities, "&s", &capability);)
        markup = markup || g_strcmp0(capability, "body-markup") == 0;
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);

    const std::string& message = notification->message;
    const std::string body =
        markup ? Take(g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size()))) : message;
    // A relative path has no URI: the null becomes "", which sends no icon.
    const std::string icon = notification->iconPath.empty() ?
                                 std::string() :
                                 Take(g_filename_to_uri(notification->iconPath.c_str(), nullptr, nullptr));
    // The title fills both application name and summary. 0 replaces no earlier notification, the
    // nulls build an empty action list and empty hints, and -1 leaves the expiry to the server.
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", notification->title.c_str(), 0u, icon.c_str(),
                                        notification->title.c_str(), body.c_str(), nullptr, nullptr, -1);
    Notification* next = notification.release();
    Call(next, k_serverName, k_serverPath, k_serverName, "Notify", arguments, "(u)", OnNotified);
}

void OnOwner(GObject* bus, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Notification> notification(static_cast<Notification*>(data));
    GVariant* reply = Finish(bus, result);
    if (reply == nullptr)
        return;
    // Must be gboolean: "b" writes an int-sized value, too large for a C++ bool.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned)
        return;
    Notification* next = notification.release();
    Call(next, k_serverName, k_serverPath, k_serverName, "GetCapabilities", nullptr, "(as)", OnCapabilities);
}

void OnBus(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Notification> notification(static_cast<Notification*>(data));
    notification->bus = g_bus_get_finish(result, nullptr);
    if (notification->bus == nullptr)
        return;
    Notification* next = notification.release();
    Call(next, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
         g_variant_new("(s)", k_serverName), "(b)", OnOwner);
}

} // namespace

void SendDesktopNotification(const std::string& title, const std::string& message, const std::string& iconPath)
{
    // Without a session bus of its own GLib would launch one through the display: stay quiet.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string runtimeBus = std::string(g_get_user_runtime_dir()) + "/bus";
    // Either sign of a bus is enough: a non-empty address, or an existing path such as
    // /run/user/1000/bus.
    if ((address == nullptr || *address == '\0') && !g_file_test(runtimeBus.c_str(), G_FILE_TEST_EXISTS))
        return;
    auto* notification =
        new Notification{.title = ValidText(title), .message = ValidText(message), .iconPath = iconPath};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnBus, notification);
}

} // namespace Velmoran::UI
