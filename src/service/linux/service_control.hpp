#pragma once
// The control vocabulary of the service host on Linux. systemd speaks in
// signals; the host turns each into one of the control codes below, which keep
// the values of the Windows service control manager, so both hosts answer the
// same codes with the same results.
//
// Thread safety: control_handler shares no data with any other thread and
// takes no lock; it may be called from any thread.

#include <csignal>
#include <cstdint>
#include <optional>

namespace zelvora {

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr std::uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr std::uint32_t SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;
inline constexpr std::uint32_t SERVICE_CONTROL_TIMECHANGE = 16;
inline constexpr std::uint32_t SERVICE_CONTROL_TRIGGEREVENT = 32;

// Answers of control_handler.
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

// Exit status of the process when the service is told to stop.
inline constexpr int EXIT_STOPPED = 0;

// Handles one control request. Stop ends the process at once with
// EXIT_STOPPED (standard output flushed first; no destructors, no call into
// the hub, nothing else runs) and never returns. Interrogate does nothing and
// answers NO_ERROR; every other code does nothing and answers
// ERROR_CALL_NOT_IMPLEMENTED. The event type, event data and context never
// change the outcome; they are kept so the signature is the same on both hosts.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

// Ends the process at once with `status`: flushes standard output, then
// _exit. Threads still running are not unwound and no destructor runs, so
// nothing can observe a half-finished operation.
[[noreturn]] void end_process_now(int status) noexcept;

// The control code a signal stands for: SIGTERM and SIGINT stop, SIGHUP is a
// parameter change. nullopt for every other signal.
std::optional<std::uint32_t> control_code_for_signal(int signal_number);

}  // namespace zelvora
