#pragma once
// The prefix the account server gives its machine tokens: three lower-case
// letters and "_". The desktop helper's enrolment check and the provisioning
// of network KVM devices both recognise tokens by it, so it is fixed once here.

#include <string_view>

namespace kestrune::core::account {

inline constexpr std::string_view kMachineTokenPrefix = "kmt_";

}  // namespace kestrune::core::account
