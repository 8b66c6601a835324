#pragma once
// The managed states of the application, one value per type, reachable from
// every command and window once managed. Managing a second value of one type
// and looking a type up before it is managed are programming errors (fatal).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/fatal.hpp"

namespace kestrune::app::state {

inline constexpr std::string_view kStateNotManaged = "state not managed: ";
inline constexpr std::string_view kStateManagedTwice = "state managed twice: ";

// The name a managed type is reported by; each managed type gives its own.
template <class T>
struct ManagedName;

class StateManager {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::scoped_lock lock(mu_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fatal(std::string(kStateManagedTwice) + std::string(ManagedName<T>::value));
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::scoped_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) fatal(std::string(kStateNotManaged) + std::string(ManagedName<T>::value));
    // The manager keeps the value for the life of the process.
    return *p;
  }

 private:
  mutable std::mutex mu_;  // guards states_
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

struct AppState;
template <>
struct ManagedName<AppState> {
  static constexpr std::string_view value = "kestrune_app::state::AppState";
};

}  // namespace kestrune::app::state
