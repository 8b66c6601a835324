// Owns org.freedesktop.login1 on the bus DBUS_SYSTEM_BUS_ADDRESS names (a
// private bus its test started) and answers CanReboot on
// /org/freedesktop/login1 with the text given as the first argument. Each
// call is appended to the file of the second argument; the third is created
// once the name is owned. Ends when the bus goes or on SIGTERM.
//
//   kestrune-logind-standin <answer> <calls file> <ready file>

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* g_answer = "yes";
const char* g_calls = nullptr;

int can_reboot(sd_bus_message* m, void*, sd_bus_error*) {
  std::ofstream(g_calls, std::ios::app) << "CanReboot\n";
  return sd_bus_reply_method_return(m, "s", g_answer);
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CanReboot", "", "s", can_reboot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <answer> <calls file> <ready file>\n", argv[0]);
    return 2;
  }
  g_answer = argv[1];
  g_calls = argv[2];
  // Never the machine's own bus: the address must be given.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || !*address) {
    std::fprintf(stderr, "DBUS_SYSTEM_BUS_ADDRESS is not set\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManager,
                                 nullptr);
  }
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    std::fprintf(stderr, "bus: %s\n", std::strerror(-r));
    return 1;
  }
  std::ofstream(argv[3]) << "ready\n";
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_unref(bus);
  return 0;
}
