// The owner of a window, decided from what the X server and the window say: the server's word
// where it speaks for faxreaper's PID namespace, else _NET_WM_PID for windows of this machine.
#include "faxreaper/window_owner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace faxreaper {
namespace {

constexpr const char kHost[] = "faxhost";

TEST(WindowOwner, TheServersWordElseThePropertyOfALocalWindow) {
  const std::optional<std::uint32_t> none;
  const std::optional<std::string> no_machine;
  struct Case {
    const char* what;
    OwnerClues clues;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      // The server speaks for faxreaper's namespace: the property is never believed.
      {"the server's id", {true, 42, 42, no_machine}, 42},
      {"the server's id over a lying property", {true, 42, 7, no_machine}, 42},
      {"the server's id, a window of another machine by its property",
       {true, 42, 7, "elsewhere"},
       42},
      {"the server names no id", {true, none, 42, std::string(kHost)}, none},
      // The server cannot say: the property, for a window of this machine.
      {"the property, no machine named", {false, none, 42, no_machine}, 42},
      {"the property, this machine named", {false, none, 42, std::string(kHost)}, 42},
      {"an id from a server in another namespace passed over", {false, 99, 42, no_machine}, 42},
      {"another machine", {false, none, 42, "elsewhere"}, none},
      {"this machine's name in other letters", {false, none, 42, "FAXHOST"}, none},
      {"this machine's name with more after it", {false, none, 42, "faxhost.example"}, none},
      {"an empty machine name", {false, none, 42, ""}, none},
      {"no property", {false, none, none, std::string(kHost)}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(window_owner(c.clues, kHost), c.owner);
  }
}

}  // namespace
}  // namespace faxreaper
