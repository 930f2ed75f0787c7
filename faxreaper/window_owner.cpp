/*
 * Decides a window's owner purely from clues the caller gathered.
 */
#include "faxreaper/window_owner.hpp"

namespace faxreaper {

std::optional<std::uint32_t> window_owner(const OwnerClues& clues, std::string_view host_name) {
  // An empty server_pid is final: net_wm_pid is no fallback.
  if (clues.server_sees_our_pids) return clues.server_pid;
  if (clues.client_machine && *clues.client_machine != host_name) return std::nullopt;
  return clues.net_wm_pid;
}

}  // namespace faxreaper
