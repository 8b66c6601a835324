/*
 * Holds process-wide state in two kinds of table, each instance with its own mutex. The lock
 * tables map a key to the session that owns it and change entry by entry, while the rumble levels
 * and the disabled set are swapped whole. Other files reach them through the free functions at the
 * end, since the tables sit in an unnamed namespace.
 */
#include "app/controllers/tables.hpp"

namespace kestrune::app::controllers {
namespace {

struct LockTable {
  std::mutex mu;
  std::map<std::string, std::uint64_t> owners;

  void lock(const std::string& key, std::uint64_t session) {
    std::scoped_lock l(mu);
    // A lock by another session takes the key over without an error; the former owner's unlock
    // then does nothing.
    owners[key] = session;
  }
  void unlock(const std::string& key, std::uint64_t session) {
    std::scoped_lock l(mu);
    if (auto it = owners.find(key); it != owners.end() && it->second == session) owners.erase(it);
  }
  std::optional<std::uint64_t> owner(const std::string& key) {
    std::scoped_lock l(mu);
    if (auto it = owners.find(key); it != owners.end()) return it->second;
    return std::nullopt;
  }
  void release(std::uint64_t session) {
    std::scoped_lock l(mu);
    std::erase_if(owners, [&](const auto& e) { return e.second == session; });
  }
};

// Replaced as a whole, so a reader holds the old table or the new one.
template <class T>
struct WholeTable {
  std::mutex mu;
  // Starts as an empty table, not null, so the result of read() can be dereferenced before the
  // first replace().
  std::shared_ptr<const T> table = std::make_shared<const T>();

  std::shared_ptr<const T> read() {
    std::scoped_lock l(mu);
    return table;
  }
  void replace(T next) {
    // The new table is allocated before the mutex is taken. A reader that already holds the old
    // one keeps it alive through its own pointer.
    auto p = std::make_shared<const T>(std::move(next));
    std::scoped_lock l(mu);
    table = std::move(p);
  }
};

LockTable& controller_locks() {
  static LockTable t;
  return t;
}
LockTable& device_locks() {
  static LockTable t;
  return t;
}
WholeTable<std::map<std::string, std::uint8_t>>& levels() {
  static WholeTable<std::map<std::string, std::uint8_t>> t;
  return t;
}
WholeTable<std::set<std::string>>& disabled() {
  static WholeTable<std::set<std::string>> t;
  return t;
}

}  // namespace

void lock_controller(const std::string& uuid, std::uint64_t session) { controller_locks().lock(uuid, session); }
void unlock_controller(const std::string& uuid, std::uint64_t session) { controller_locks().unlock(uuid, session); }
std::optional<std::uint64_t> controller_lock_owner(const std::string& uuid) { return controller_locks().owner(uuid); }
void lock_kbm_device(const std::string& key, std::uint64_t session) { device_locks().lock(key, session); }
void unlock_kbm_device(const std::string& key, std::uint64_t session) { device_locks().unlock(key, session); }
std::optional<std::uint64_t> kbm_device_lock_owner(const std::string& key) { return device_locks().owner(key); }

// Between the two steps another thread can see a session that has lost its controllers but still
// owns devices.
void release_locks(std::uint64_t session) {
  // One table's lock at a time: the controllers, then the devices.
  controller_locks().release(session);
  device_locks().release(session);
}

void set_rumble_map(std::map<std::string, std::uint8_t> l) { levels().replace(std::move(l)); }
void set_disabled(std::set<std::string> uuids) { disabled().replace(std::move(uuids)); }
bool is_disabled(const std::string& uuid) { return disabled().read()->contains(uuid); }

std::uint8_t rumble_level(const std::string& uuid) {
  // The local pointer keeps this table alive while the iterator is in use, even if
  // set_rumble_map() swaps in another.
  const auto t = levels().read();
  auto it = t->find(uuid);
  return it == t->end() ? std::uint8_t{2} : it->second;
}

}  // namespace kestrune::app::controllers
