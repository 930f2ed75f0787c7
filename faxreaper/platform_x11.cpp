// The top-level windows of the X display that DISPLAY names, through libxcb. The owner of a
// window is the process the X server names for the client that made it (X-Resource extension,
// the client's local process id), where the server names this program's own process under its
// own id; elsewhere the window's _NET_WM_PID, for a window of this machine (window_owner.hpp).
// The polite request to close (the counterpart of WM_QUIT) is the ICCCM WM_DELETE_WINDOW client
// message.
//
// libxcb waits without end for an X server that does not answer (one that is stopped, or a
// DISPLAY that accepts connections and says nothing), and the fax program must be ended all the
// same. So the X requests are made by a child process, and the whole window step, from the
// connection to the last request sent, has kWindowStepMs: past that the child is killed and the
// enumeration has no (further) windows.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_posix.hpp"
#include "window_owner.hpp"

namespace faxreaper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowStepMs = 3000;
// More windows than any display has; the list a server reports is cut there.
constexpr std::uint32_t kMaxWindows = 1u << 16;

// One window as the child reports it: the window, whether its owner is known, and the owner.
struct WindowOwner {
  std::uint32_t window = 0;
  std::uint32_t known = 0;
  std::uint32_t pid = 0;
};

// One enumeration: the windows found at its start with their owners, how far it has got, and
// the child that holds the X connection (none without DISPLAY, a connection, or time left).
struct Enumeration {
  std::vector<WindowOwner> list;
  std::size_t next = 0;
  pid_t child = -1;
  int channel = -1;  // to the child, both ways
  Clock::time_point deadline;
};

}  // namespace

struct SystemPlatform::Windows : Enumeration {};

namespace {

// The only enumeration handle: one enumeration at a time is all the program makes.
constexpr HENUM kEnumeration = 1;

// ---- The channel between the child and the parent. ----

// The child's waits on the parent: it has no deadline of its own, since the parent ends it.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Sends or receives `len` bytes whole, `transfer(done)` moving what is left after the first
// `done` without blocking; each wait ends at the deadline. False when the other end has gone,
// the channel failed or the time ran out first.
template <typename Transfer>
bool whole(int fd, short events, std::size_t len, Clock::time_point deadline, Transfer transfer) {
  std::size_t done = 0;
  while (done < len) {
    if (!posix::ready_by(fd, events, deadline)) return false;
    const ssize_t n = transfer(done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_by(int fd, const void* data, std::size_t len, Clock::time_point deadline) {
  const char* const bytes = static_cast<const char*>(data);
  return whole(fd, POLLOUT, len, deadline, [&](std::size_t done) {
    return ::send(fd, bytes + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

bool receive_by(int fd, void* data, std::size_t len, Clock::time_point deadline) {
  char* const bytes = static_cast<char*>(data);
  return whole(fd, POLLIN, len, deadline, [&](std::size_t done) {
    return ::recv(fd, bytes + done, len - done, MSG_DONTWAIT);
  });
}

// ---- The child: plain blocking libxcb calls, reports through `channel`. ----

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The 32-bit values of a property of the given type (at most `max` of them), or false when it
// is not set that way.
bool get_cardinals(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                   xcb_atom_t type, std::uint32_t max, std::vector<std::uint32_t>* values) {
  if (property == XCB_ATOM_NONE) return false;
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(conn, 0, window, property, type, 0, max);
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
  return get_cardinals(conn, window, wm_state, wm_state, 1, &state) && !state.empty() &&
         state[0] == kIconicState;
}

// A question to the server about the process id of the client that made a resource.
struct ClientPidQuery {
  std::uint32_t client = 0;  // the client part of the resource's id: the client's id base
  xcb_res_query_client_ids_cookie_t cookie{};
};

// Asks the server for the process id of the client that made the resource `xid`. The client is
// named by the client part of the id (every client's ids share the server's one mask). The
// server's own resources have the client part 0, which would name every client: those are asked
// about never.
ClientPidQuery ask_client_pid(xcb_connection_t* conn, std::uint32_t xid) {
  ClientPidQuery query;
  query.client = xid & ~xcb_get_setup(conn)->resource_id_mask;
  if (query.client == 0) return query;
  const xcb_res_client_id_spec_t spec{query.client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  query.cookie = xcb_res_query_client_ids(conn, 1, &spec);
  return query;
}

// The server's answer: the process id of that client, or none when it names none (a client that
// is not local, one whose id the server could not learn, the server's own, a failed request).
std::optional<std::uint32_t> client_pid(xcb_connection_t* conn, const ClientPidQuery& query) {
  if (query.client == 0) return std::nullopt;
  xcb_res_query_client_ids_reply_t* reply =
      xcb_res_query_client_ids_reply(conn, query.cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::uint32_t> pid;
  for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply);
       it.rem > 0 && !pid; xcb_res_client_id_value_next(&it)) {
    if (it.data->spec.client == query.client &&
        (it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      pid = *xcb_res_client_id_value_value(it.data);
    }
  }
  std::free(reply);
  return pid;
}

// Whether the server's process ids are this program's: it has the X-Resource extension at
// version 1.2 (client ids) or later, and names this process, the holder of this connection,
// under the id this process has. A server in another PID namespace (faxreaper in a container,
// the server outside) names other ids, and one that cannot learn ids (a connection over TCP)
// names none: the server then cannot say who owns a window.
bool server_sees_our_pids(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_res_id);
  if (ext == nullptr || ext->present == 0) return false;
  xcb_res_query_version_reply_t* version =
      xcb_res_query_version_reply(conn, xcb_res_query_version(conn, 1, 2), nullptr);
  if (version == nullptr) return false;
  const bool has_client_ids =
      version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2);
  std::free(version);
  if (!has_client_ids) return false;
  const std::optional<std::uint32_t> own =
      client_pid(conn, ask_client_pid(conn, xcb_get_setup(conn)->resource_id_base));
  return own && *own == static_cast<std::uint32_t>(::getpid());
}

// This machine's name, as X clients put it into WM_CLIENT_MACHINE.
std::string local_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// WM_CLIENT_MACHINE as its reply holds it: none when it is not set; as 8-bit text, up to its
// first zero byte; otherwise the bytes as they are, which no host name equals.
std::optional<std::string> client_machine(xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const char* value = static_cast<const char*>(xcb_get_property_value(reply));
  const int len = xcb_get_property_value_length(reply);
  std::string text(value, len > 0 ? static_cast<std::size_t>(len) : 0);
  if (reply->format == 8) text.resize(std::strlen(text.c_str()));
  return text;
}

// The top-level windows that are shown, with their owners. A window manager lists its clients,
// the application's own top-level windows; without one, those are the root's children
// themselves.
std::vector<WindowOwner> list_windows(xcb_connection_t* conn, int screen_number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return {};
  const xcb_window_t root = it.data->root;

  std::vector<std::uint32_t> windows;
  if (!get_cardinals(conn, root, intern(conn, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, kMaxWindows,
                     &windows)) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      const int count = xcb_query_tree_children_length(tree);
      windows.assign(children, children + (count > 0 ? count : 0));
      std::free(tree);
    }
  }
  if (windows.size() > kMaxWindows) windows.resize(kMaxWindows);
  const xcb_atom_t wm_state = intern(conn, "WM_STATE");
  std::erase_if(windows, [&](std::uint32_t w) { return !is_shown(conn, w, wm_state); });

  // What tells the owners of all windows is asked for at once, then the answers collected in
  // order: the server's word where it is to be had, else each window's own properties.
  const bool trusted = server_sees_our_pids(conn);
  const std::string host_name = local_host_name();
  const xcb_atom_t net_wm_pid = intern(conn, "_NET_WM_PID");
  struct Asked {
    ClientPidQuery client;
    xcb_get_property_cookie_t pid;
    xcb_get_property_cookie_t machine;
  };
  std::vector<Asked> asked(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (trusted) {
      asked[i].client = ask_client_pid(conn, windows[i]);
    } else {
      if (net_wm_pid != XCB_ATOM_NONE) {
        asked[i].pid = xcb_get_property(conn, 0, windows[i], net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
      }
      // Longer than any host name: a longer value is no host name either.
      asked[i].machine =
          xcb_get_property(conn, 0, windows[i], XCB_ATOM_WM_CLIENT_MACHINE,
                           XCB_GET_PROPERTY_TYPE_ANY, 0, (HOST_NAME_MAX + 4) / 4 + 1);
    }
  }
  std::vector<WindowOwner> owners(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    owners[i].window = windows[i];
    OwnerClues clues;
    clues.server_sees_our_pids = trusted;
    if (trusted) {
      clues.server_pid = client_pid(conn, asked[i].client);
    } else {
      if (net_wm_pid != XCB_ATOM_NONE) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, asked[i].pid, nullptr);
        if (reply != nullptr && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
            xcb_get_property_value_length(reply) >= 4) {
          std::uint32_t pid = 0;
          std::memcpy(&pid, xcb_get_property_value(reply), 4);
          clues.net_wm_pid = pid;
        }
        std::free(reply);
      }
      xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, asked[i].machine, nullptr);
      clues.client_machine = client_machine(reply);
      std::free(reply);
    }
    if (const std::optional<std::uint32_t> owner = window_owner(clues, host_name)) {
      owners[i].known = 1;
      owners[i].pid = *owner;
    }
  }
  return owners;
}

bool post_delete_window(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t wm_protocols,
                        xcb_atom_t wm_delete_window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = wm_protocols;
  event.data.data32[0] = wm_delete_window;
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // A round trip, so the server has delivered the request before it is reported as sent.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  return xcb_connection_has_error(conn) == 0;
}

// The child's whole life: connects, reports the window count and the windows, then carries out
// one close request for each window id it is sent, answering 1 or 0, until the channel closes.
// It leaves with _exit, so nothing of the parent's (buffers, exit handlers) runs twice.
[[noreturn]] void serve_windows(int channel) {
  // A child left waiting on a hung server must not outlive the watchdog.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn) != 0) ::_exit(0);
  const std::vector<WindowOwner> owners = list_windows(conn, screen_number);
  const xcb_atom_t wm_protocols = intern(conn, "WM_PROTOCOLS");
  const xcb_atom_t wm_delete_window = intern(conn, "WM_DELETE_WINDOW");

  std::vector<std::uint32_t> report;
  report.push_back(static_cast<std::uint32_t>(owners.size()));
  for (const WindowOwner& o : owners) report.insert(report.end(), {o.window, o.known, o.pid});
  if (!send_by(channel, report.data(), report.size() * 4, kNoDeadline)) ::_exit(0);

  std::uint32_t window = 0;
  while (receive_by(channel, &window, 4, kNoDeadline)) {
    const char sent = post_delete_window(conn, window, wm_protocols, wm_delete_window) ? 1 : 0;
    if (!send_by(channel, &sent, 1, kNoDeadline)) break;
  }
  ::_exit(0);
}

// ---- The parent: every wait on the child ends at the enumeration's deadline. ----

// Ends the child at once, wherever it is: whatever it has answered is all it has done.
void end_child(Enumeration* w) {
  if (w->channel >= 0) ::close(w->channel);
  w->channel = -1;
  if (w->child > 0) {
    ::kill(w->child, SIGKILL);
    while (::waitpid(w->child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  w->child = -1;
}

// Starts the child and takes its list of windows; false when there is none to be had in time.
bool start_child(Enumeration* w) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid == 0) {
    ::close(ends[0]);
    serve_windows(ends[1]);
  }
  ::close(ends[1]);
  w->child = pid;
  w->channel = ends[0];

  std::uint32_t count = 0;
  if (!receive_by(w->channel, &count, 4, w->deadline) || count > kMaxWindows) return false;
  std::vector<std::uint32_t> fields(static_cast<std::size_t>(count) * 3);
  if (!fields.empty() && !receive_by(w->channel, fields.data(), fields.size() * 4, w->deadline)) {
    return false;
  }
  w->list.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    w->list[i] = WindowOwner{fields[3 * i], fields[3 * i + 1], fields[3 * i + 2]};
  }
  return true;
}

}  // namespace

// The platform is made with no window enumeration open; destroyed, it lets go of the one still
// open, and with it ends the child that holds that enumeration's X connection: no child outlives
// the platform.
SystemPlatform::SystemPlatform() = default;
SystemPlatform::~SystemPlatform() = default;

void SystemPlatform::EndWindows::operator()(Windows* windows) const {
  end_child(windows);
  delete windows;
}

HENUM SystemPlatform::WinBeginEnumWindows(HWND) {
  windows_.reset(new Windows());
  windows_->deadline = Clock::now() + std::chrono::milliseconds(kWindowStepMs);
  if (std::getenv("DISPLAY") == nullptr) return kEnumeration;
  if (!start_child(windows_.get())) {
    end_child(windows_.get());
    windows_->list.clear();
  }
  return kEnumeration;
}

HWND SystemPlatform::WinGetNextWindow(HENUM henum) {
  if (henum != kEnumeration || windows_ == nullptr) return 0;
  if (windows_->next >= windows_->list.size()) return 0;
  return windows_->list[windows_->next++].window;
}

bool SystemPlatform::WinEndEnumWindows(HENUM henum) {
  if (henum != kEnumeration || windows_ == nullptr) return false;
  windows_.reset();
  return true;
}

bool SystemPlatform::WinQueryWindowProcess(HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) {
  if (windows_ == nullptr) return false;
  for (const WindowOwner& w : windows_->list) {
    if (w.window != hwnd) continue;
    if (w.known == 0) return false;
    *pid = w.pid;
    if (tid != nullptr) *tid = 0;
    return true;
  }
  return false;
}

bool SystemPlatform::WinPostMsg(HWND hwnd, std::uint32_t msg, std::uintptr_t, std::uintptr_t) {
  if (msg != WM_QUIT || windows_ == nullptr || windows_->child <= 0) return false;
  const std::uint32_t window = hwnd;
  char sent = 0;
  if (!send_by(windows_->channel, &window, 4, windows_->deadline) ||
      !receive_by(windows_->channel, &sent, 1, windows_->deadline)) {
    end_child(windows_.get());
    return false;
  }
  return sent == 1;
}

}  // namespace faxreaper
