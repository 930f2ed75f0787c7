// Who owns a top-level window: the decision between what the X server knows of the client that
// made the window and what the window says of itself.
//
// _NET_WM_PID is a property any client may set on any window, and it holds the id of a process
// in the PID namespace of the program that set it. The X server knows more: the process id of
// each local client, seen from the server's own PID namespace (the X-Resource extension tells
// it). When that namespace is faxreaper's own, the server's word is the owner, and _NET_WM_PID
// is not looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace faxreaper {

struct OwnerClues {
  // The server tells the process ids of local clients as faxreaper sees them: asked about
  // faxreaper's own connection, it named the id of the process that holds that connection.
  bool server_sees_our_pids = false;
  // The id the server names for the client that made the window, when it names one.
  std::optional<std::uint32_t> server_pid;
  // The window's _NET_WM_PID, when it is set as one 32-bit CARDINAL.
  std::optional<std::uint32_t> net_wm_pid;
  // The window's WM_CLIENT_MACHINE, up to its first zero byte, when it is set at all.
  std::optional<std::string> client_machine;
};

// The id of the process that owns the window, or none when it cannot be told. Where the server
// tells faxreaper's ids, it is the one the server names (none when it names none). Elsewhere it
// is the window's _NET_WM_PID, but only for a window of this machine: WM_CLIENT_MACHINE absent or
// equal to `host_name` (byte for byte), as EWMH asks of whoever reads _NET_WM_PID; the id of a
// process on another machine is no id here.
std::optional<std::uint32_t> window_owner(const OwnerClues& clues, std::string_view host_name);

}  // namespace faxreaper
