#pragma once

#include <cstdint>

namespace quorvel {

// Service types.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr uint32_t SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;

// Service states.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls a service accepts: stop alone, or stop, pause and continue, shutdown, parameter
// change, network binding change, hardware profile change, power event, session change and
// pre-shutdown.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_ALL_CONTROLS = 0x1FF;

// Controls handed to a running service.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr uint32_t SERVICE_CONTROL_HARDWAREPROFILECHANGE = 11;
constexpr uint32_t SERVICE_CONTROL_POWEREVENT = 12;
constexpr uint32_t SERVICE_CONTROL_SESSIONCHANGE = 13;
constexpr uint32_t SERVICE_CONTROL_PRESHUTDOWN = 14;
constexpr uint32_t SERVICE_CONTROL_TIMECHANGE = 15;
constexpr uint32_t SERVICE_CONTROL_TRIGGEREVENT = 16;

// What a service last told its service manager about itself.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

}  // namespace quorvel
