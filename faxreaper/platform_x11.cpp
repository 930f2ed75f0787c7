// The top-level windows of the X display that DISPLAY names, through libxcb. The owner of a
// window is its _NET_WM_PID; the polite request to close (the counterpart of WM_QUIT) is the
// ICCCM WM_DELETE_WINDOW client message.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "faxreaper/platform.hpp"

namespace faxreaper {

// One enumeration: its connection, the windows found at its start and how far it has got.
// Without DISPLAY or a connection it holds no windows.
struct SystemPlatform::Windows {
  xcb_connection_t* conn = nullptr;
  std::vector<xcb_window_t> list;
  std::size_t next = 0;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t wm_protocols = XCB_ATOM_NONE;
  xcb_atom_t wm_delete_window = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
};

namespace {

// The only enumeration handle: one enumeration at a time is all the program makes.
constexpr HENUM kEnumeration = 1;

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The 32-bit values of a property of the given type, or false when it is not set that way.
bool get_cardinals(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                   xcb_atom_t type, std::vector<std::uint32_t>* values) {
  if (property == XCB_ATOM_NONE) return false;
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(conn, 0, window, property, type, 0, UINT32_MAX / 4);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, cookie, nullptr);
  if (reply == nullptr) return false;
  const bool ok = reply->type == type && reply->format == 32;
  if (ok) {
    const int len = xcb_get_property_value_length(reply);
    const std::size_t count = len > 0 ? static_cast<std::size_t>(len) / 4 : 0;
    values->resize(count);
    if (count > 0) std::memcpy(values->data(), xcb_get_property_value(reply), count * 4);
  }
  std::free(reply);
  return ok;
}

// ICCCM WM_STATE: the state a window manager has given a client window.
constexpr std::uint32_t kIconicState = 3;

// Whether a window counts as one of the top-level windows a user sees: it is viewable (mapped,
// and so is everything above it), or a window manager keeps it iconified (minimised). Windows
// a program keeps unmapped for its own use, such as Wine's "Default IME" window, do not count.
bool is_shown(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t wm_state) {
  xcb_get_window_attributes_reply_t* attrs =
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
  if (attrs == nullptr) return false;  // the window is gone
  const bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attrs);
  if (viewable) return true;
  std::vector<std::uint32_t> state;
  return get_cardinals(conn, window, wm_state, wm_state, &state) && !state.empty() &&
         state[0] == kIconicState;
}

}  // namespace

SystemPlatform::SystemPlatform() = default;

SystemPlatform::~SystemPlatform() { WinEndEnumWindows(kEnumeration); }

HENUM SystemPlatform::WinBeginEnumWindows(HWND) {
  WinEndEnumWindows(kEnumeration);
  windows_ = new Windows;
  if (std::getenv("DISPLAY") == nullptr) return kEnumeration;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return kEnumeration;
  }
  windows_->conn = conn;

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return kEnumeration;
  const xcb_window_t root = it.data->root;

  windows_->net_wm_pid = intern(conn, "_NET_WM_PID");
  windows_->wm_protocols = intern(conn, "WM_PROTOCOLS");
  windows_->wm_delete_window = intern(conn, "WM_DELETE_WINDOW");
  windows_->wm_state = intern(conn, "WM_STATE");

  // A window manager lists its clients, the application's own top-level windows; without one,
  // those are the root's children themselves.
  std::vector<std::uint32_t> clients;
  if (get_cardinals(conn, root, intern(conn, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, &clients)) {
    windows_->list.assign(clients.begin(), clients.end());
    return kEnumeration;
  }
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
  if (tree != nullptr) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    windows_->list.assign(children, children + (count > 0 ? count : 0));
    std::free(tree);
  }
  return kEnumeration;
}

HWND SystemPlatform::WinGetNextWindow(HENUM henum) {
  if (henum != kEnumeration || windows_ == nullptr) return 0;
  // Only the windows that are shown are the program's top-level windows.
  while (windows_->next < windows_->list.size()) {
    const xcb_window_t window = windows_->list[windows_->next++];
    if (is_shown(windows_->conn, window, windows_->wm_state)) return window;
  }
  return 0;
}

bool SystemPlatform::WinEndEnumWindows(HENUM henum) {
  if (henum != kEnumeration || windows_ == nullptr) return false;
  if (windows_->conn != nullptr) xcb_disconnect(windows_->conn);
  delete windows_;
  windows_ = nullptr;
  return true;
}

bool SystemPlatform::WinQueryWindowProcess(HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) {
  if (windows_ == nullptr || windows_->conn == nullptr) return false;
  std::vector<std::uint32_t> values;
  if (!get_cardinals(windows_->conn, hwnd, windows_->net_wm_pid, XCB_ATOM_CARDINAL, &values) ||
      values.empty()) {
    return false;
  }
  *pid = values[0];
  if (tid != nullptr) *tid = 0;
  return true;
}

bool SystemPlatform::WinPostMsg(HWND hwnd, std::uint32_t msg, std::uintptr_t, std::uintptr_t) {
  if (msg != WM_QUIT || windows_ == nullptr || windows_->conn == nullptr) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = hwnd;
  event.type = windows_->wm_protocols;
  event.data.data32[0] = windows_->wm_delete_window;
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(windows_->conn, 0, hwnd, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  // A round trip, so the server has delivered the request before the connection is closed.
  std::free(
      xcb_get_input_focus_reply(windows_->conn, xcb_get_input_focus(windows_->conn), nullptr));
  return xcb_connection_has_error(windows_->conn) == 0;
}

}  // namespace faxreaper
