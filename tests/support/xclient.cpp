// A small X client standing in for the fax program in the tests. It is copied under the name
// FAXWORKS.EXE and started as
//   xclient MODE COUNT READY LOG [PID [MACHINE]]
// MODE "obey" ends on the first close request, "ignore" goes on running, "deaf" goes on running
// and ignores SIGTERM too, "nowindow" opens no window at all. COUNT top-level windows are
// created, each with _NET_WM_PID and WM_PROTOCOLS = WM_DELETE_WINDOW, and mapped; COUNT may
// instead spell the windows out one letter each: "m" mapped, "u" left unmapped, "i" unmapped and
// marked iconic (WM_STATE IconicState, as a window manager marks a minimised window), "b" mapped
// and lowered to the bottom of the stack. _NET_WM_PID is the client's own process id, or PID
// when that is given and not "-"; WM_CLIENT_MACHINE is MACHINE when given, else it is not set.
// Then the file READY is created. Each close request appends "delete I\n" to LOG, I being the
// index of the window that received it.
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) std::exit(3);
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void touch(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

void append(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) return 2;
  const std::string mode = argv[1];
  std::string layout = argv[2];
  if (!layout.empty() && layout[0] >= '0' && layout[0] <= '9') {
    layout = std::string(static_cast<std::size_t>(std::atoi(argv[2])), 'm');
  }
  const char* ready = argv[3];
  const char* log = argv[4];

  if (mode == "deaf") std::signal(SIGTERM, SIG_IGN);
  if (mode == "nowindow") {
    touch(ready);
    for (;;) ::pause();
  }

  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn) != 0) return 3;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_screen_t* screen = it.data;

  const xcb_atom_t net_wm_pid = intern(conn, "_NET_WM_PID");
  const xcb_atom_t wm_protocols = intern(conn, "WM_PROTOCOLS");
  const xcb_atom_t wm_delete = intern(conn, "WM_DELETE_WINDOW");
  const xcb_atom_t wm_state = intern(conn, "WM_STATE");
  const std::uint32_t pid = argc > 5 && std::string(argv[5]) != "-"
                                ? static_cast<std::uint32_t>(std::stoul(argv[5]))
                                : static_cast<std::uint32_t>(::getpid());
  const char* machine = argc > 6 ? argv[6] : nullptr;

  std::vector<xcb_window_t> windows;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const xcb_window_t w = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root,
                      static_cast<std::int16_t>(10 * i), 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, wm_protocols, XCB_ATOM_ATOM, 32, 1,
                        &wm_delete);
    if (layout[i] == 'i') {
      const std::uint32_t state[2] = {3, XCB_WINDOW_NONE};  // IconicState, no icon window
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, state);
    }
    if (machine != nullptr) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE,
                          XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(std::strlen(machine)),
                          machine);
    }
    if (layout[i] == 'm' || layout[i] == 'b') xcb_map_window(conn, w);
    if (layout[i] == 'b') {
      const std::uint32_t below = XCB_STACK_MODE_BELOW;
      xcb_configure_window(conn, w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    }
    windows.push_back(w);
  }
  // A round trip: everything above has been carried out by the server before READY appears.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  touch(ready);

  while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
    if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* msg = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (msg->type == wm_protocols && msg->data.data32[0] == wm_delete) {
        std::size_t index = 0;
        while (index < windows.size() && windows[index] != msg->window) ++index;
        append(log, "delete " + std::to_string(index) + "\n");
        if (mode == "obey") {
          std::free(event);
          xcb_disconnect(conn);
          return 0;
        }
      }
    }
    std::free(event);
  }
  xcb_disconnect(conn);
  return 0;
}
