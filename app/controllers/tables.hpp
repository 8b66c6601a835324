#pragma once
// The controller and device lock tables, the rumble levels and the disabled
// set: process-wide, each behind a lock of its own (declared in
// controllers.hpp beside the rest of the pad interface).

#include "app/controllers/controllers.hpp"
