/*
 * Shows a notification, through a replaceable backend if one is set and otherwise over the session
 * bus. The bus path opens a connection for each notification, learns once per bus address whether
 * the server reads markup, escapes the body if so, and sends Notify. One mutex guards both the
 * backend and the remembered markup answers, and it is released before a backend or the bus is
 * called.
 */
#include <gio/gio.h>

#include <map>
#include <mutex>

#include "platform/notify.hpp"

namespace kestrune::platform::notify {

namespace {

std::mutex notify_mu;
Backend notify_backend;
// Whether the server reads markup, asked once per bus.
std::map<std::string, bool> notify_markup;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown failure";
  if (e) g_error_free(e);
  return text;
}

// Asks for the server's capabilities and looks for body-markup among them. A failed call counts as
// no markup, so the body then goes out as written.
bool server_reads_markup(GDBusConnection* bus) {
  GError* e = nullptr;
  GVariant* caps = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!caps) {
    g_clear_error(&e);
    return false;
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  // The iterator is ours to free, but each string it yields is borrowed from caps, so caps must
  // outlive the loop.
  g_variant_get(caps, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  g_variant_iter_free(it);
  g_variant_unref(caps);
  return markup;
}

Result<void, std::string> show_on_session_bus(const std::string& title, const std::string& body) {
  GError* e = nullptr;
  // A private connection: the shared one would end the process when the bus goes away.
  gchar* bus_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus_address) return kestrune::err("no session bus: " + take_error(e));
  const std::string address = bus_address;
  g_free(bus_address);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!bus) return kestrune::err("no session bus: " + take_error(e));
  bool markup = false;
  {
    std::unique_lock lock(notify_mu);
    auto known = notify_markup.find(address);
    if (known != notify_markup.end()) {
      markup = known->second;
    } else {
      // The query may take up to five seconds, so other threads must not wait on the lock
      // meanwhile. Two threads may both ask; emplace then keeps the first answer stored.
      lock.unlock();
      markup = server_reads_markup(bus);
      lock.lock();
      notify_markup.emplace(address, markup);
    }
  }
  const std::string shown_body = markup ? escape_markup(body) : body;
  // Id 0 asks for a new notification instead of replacing one, the two null pointers stand for
  // empty arrays of actions and hints, and -1 leaves the expiry time to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Kestrune", 0u, "", title.c_str(), shown_body.c_str(), nullptr,
                                 nullptr, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return kestrune::err(take_error(e));
  g_variant_unref(reply);
  return {};
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b grows
// from 3 bytes to 6.
std::string escape_markup(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void set_backend(Backend backend) {
  std::scoped_lock lock(notify_mu);
  notify_backend = std::move(backend);
}

// The backend is copied under the lock and run outside it, so it may itself call set_backend
// without a deadlock.
Result<void, std::string> show(const std::string& title, const std::string& body) {
  Backend backend;
  {
    std::scoped_lock lock(notify_mu);
    backend = notify_backend;
  }
  return backend ? backend(title, body) : show_on_session_bus(title, body);
}

}  // namespace kestrune::platform::notify
