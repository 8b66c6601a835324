/*
 * Asks the desktop's file manager over D-Bus to show one item. The path becomes a file URI, a
 * connection is opened just for this request, ShowItems is called with a time limit, and the
 * connection is closed again. Each failing step ends the work with GLib's own text as the error.
 */
#include <gio/gio.h>

#include "platform/file_manager.hpp"

namespace kestrune::platform::file_manager {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Takes ownership of the error and frees it, so the pointer must not be used afterwards; null
// gives a fixed text.
std::string take_gerror(GError* e) {
  std::string text = e ? e->message : "unknown failure";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

// GLib refuses a relative path here, so callers need an absolute one.
Result<std::string, std::string> file_uri(const std::string& path) {
  GError* e = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e);
  if (!uri) return kestrune::err(take_gerror(e));
  std::string out = uri;
  g_free(uri);
  return out;
}

Result<void, std::string> show_item(const std::string& path) {
  KR_TRY(auto uri, file_uri(path));
  GError* e = nullptr;
  // A private connection: the shared one would end the process when the bus goes away.
  gchar* bus_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus_address) return kestrune::err("no session bus: " + take_gerror(e));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(bus_address);
  if (!bus) return kestrune::err("no session bus: " + take_gerror(e));
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The ^as part reads the null-terminated array above, and the last string is an empty startup
  // id. The call below takes over the floating reference, so args is not freed here.
  GVariant* args = g_variant_new("(^ass)", uris, "");
  const int timeout_ms = static_cast<int>(std::chrono::milliseconds(kShowItemsTimeout).count());
  // Without an owner of the name the bus answers at once; no auto-start of one.
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName,
                                                "ShowItems", args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                timeout_ms, nullptr, &e);
  // Closing passes no error slot, so e still holds the call's own failure for the check below.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return kestrune::err(take_gerror(e));
  g_variant_unref(reply);
  return {};
}

}  // namespace kestrune::platform::file_manager
