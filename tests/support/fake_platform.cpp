/*
 * Answers platform calls from in-memory tables and appends a line to `calls` on entry to each
 * overridden platform method, before any outcome is decided. Files are strings held by shared
 * pointer in `files_`; a listing shares its string with the entry under its name, so what the
 * command writes shows up there until that name is given a new file. Log sources read from a
 * private snapshot instead. Sleeping moves a counter, and the `on_command` and `on_sleep` hooks
 * let a test change the state in the middle of a call.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace testsupport {

using faxreaper::ByteSource;
using faxreaper::HENUM;
using faxreaper::HWND;
using faxreaper::ListingFile;

namespace {

// Reads `*bytes` from `*pos` on.
std::size_t read_from(const std::string& bytes, std::size_t* pos, char* buf, std::size_t size,
                      std::size_t chunk) {
  // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes, position 8 and size
  // 4 this gives 2; at the end it gives 0.
  std::size_t n = std::min(size, bytes.size() - std::min(*pos, bytes.size()));
  if (chunk != 0) n = std::min(n, chunk);
  std::memcpy(buf, bytes.data() + *pos, n);
  *pos += n;
  return n;
}

class MemorySource : public ByteSource {
 public:
  MemorySource(std::shared_ptr<const std::string> bytes, std::size_t chunk)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(char* buf, std::size_t size) override {
    return read_from(*bytes_, &pos_, buf, size, chunk_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> memory_source(std::string bytes, std::size_t chunk) {
  return std::make_unique<MemorySource>(std::make_shared<const std::string>(std::move(bytes)),
                                        chunk);
}

// The listing file: the bytes it was created with, whatever later stands under its name.
class FakePlatform::Listing : public ListingFile {
 public:
  Listing(FakePlatform& fake, std::string path, std::shared_ptr<std::string> bytes, bool fails)
      : fake_(fake), path_(std::move(path)), bytes_(std::move(bytes)), fails_(fails) {}

  faxreaper::ListingTime began() const override { return began_; }

  bool run(const char* cmdline) override {
    fake_.calls.push_back(std::string("run ") + cmdline);
    fake_.commands.push_back(cmdline);
    // The hook runs before the bytes are stored, so if it replaces the file under this name, the
    // listing goes into the detached old string and the new file keeps its own content.
    if (fake_.on_command) fake_.on_command(fake_);
    // Ticks equal the number of commands run so far, this one included, and a failing run takes
    // one too.
    began_ = faxreaper::ListingTime{fake_.commands.size()};
    if (fails_) return false;
    const std::size_t i = fake_.commands.size() - 1;
    // The index counts commands run, so a lookup refused in `create_listing` uses up no entry.
    // With two listings, the third run has i = 2, clamped to 1, and repeats the last.
    if (!fake_.listings.empty()) *bytes_ = fake_.listings[std::min(i, fake_.listings.size() - 1)];
    pos_ = 0;
    return true;
  }
  void remove() override {
    fake_.calls.push_back("remove " + path_);
    const auto it = fake_.files_.find(path_);
    // Compares pointers, not contents: a file put under the same name later has its own string and
    // stays, even if its text is identical.
    if (it != fake_.files_.end() && it->second.bytes == bytes_) fake_.files_.erase(it);
  }
  std::size_t read(char* buf, std::size_t size) override {
    return read_from(*bytes_, &pos_, buf, size, 0);
  }

 private:
  FakePlatform& fake_;
  std::string path_;
  std::shared_ptr<std::string> bytes_;
  bool fails_;
  std::size_t pos_ = 0;
  faxreaper::ListingTime began_;
};

void FakePlatform::write_file(const std::string& path, const std::string& bytes) {
  // A new string is allocated rather than the old one overwritten, because an open listing may
  // still share the old one. Any earlier refusal is cleared as well.
  files_[path] = Entry{std::make_shared<std::string>(bytes), false};
}

void FakePlatform::make_directory(const std::string& path) { files_[path] = Entry{}; }

void FakePlatform::refuse_open(const std::string& path, bool refuse) {
  files_[path].refused = refuse;
}

void FakePlatform::remove_file(const std::string& path) { files_.erase(path); }

bool FakePlatform::exists(const std::string& path) const { return files_.count(path) != 0; }

std::string FakePlatform::file_text(const std::string& path) const {
  const auto it = files_.find(path);
  // A missing file, a directory and an empty file all give "".
  return it == files_.end() || it->second.bytes == nullptr ? std::string() : *it->second.bytes;
}

std::size_t FakePlatform::count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        // The name must end the entry or be followed by a space, so "proc" counts neither
        // "proc_mounted" nor "process_owner 66".
        return c.compare(0, name.size(), name) == 0 &&
               (c.size() == name.size() || c[name.size()] == ' ');
      }));
}

bool FakePlatform::proc_mounted() {
  calls.push_back("proc_mounted");
  return proc;
}

void FakePlatform::DosSleep(std::uint32_t ms) {
  calls.push_back("DosSleep " + std::to_string(ms));
  sleeps.push_back(ms);
  // The clock moves first, so `on_sleep` sees the time at which the sleep ends.
  now_ms += ms;
  if (on_sleep) on_sleep(*this, ms);
}

bool FakePlatform::DosQueryPathInfo(const char* path) {
  calls.push_back(std::string("DosQueryPathInfo ") + path);
  return exists(path);
}

std::unique_ptr<ByteSource> FakePlatform::open_shared_readonly(const char* path) {
  calls.push_back(std::string("open ") + path);
  const auto it = files_.find(path);
  if (it == files_.end() || it->second.bytes == nullptr || it->second.refused) return nullptr;
  // The reading takes the file as it is at the open.
  return std::make_unique<MemorySource>(std::make_shared<const std::string>(*it->second.bytes),
                                        read_size);
}

std::unique_ptr<ListingFile> FakePlatform::create_listing(const char* path) {
  calls.push_back(std::string("create_listing ") + path);
  const int lookup = lookups_++;
  // Lookups are numbered from 0, so -1 matches none. With `command_fails` set, the file is created
  // and the failure is left to `run`.
  if (lookup == failing_lookup && !command_fails) return nullptr;
  auto bytes = std::make_shared<std::string>();
  files_[path] = Entry{bytes, false};
  return std::make_unique<Listing>(*this, path, bytes, lookup == failing_lookup);
}

HENUM FakePlatform::WinBeginEnumWindows(HWND parent) {
  calls.push_back("WinBeginEnumWindows " + std::to_string(parent));
  enumerating = true;
  next_window_ = 0;
  return kHenum;
}

HWND FakePlatform::WinGetNextWindow(HENUM henum) {
  calls.push_back("WinGetNextWindow");
  if (!enumerating || henum != kHenum) return 0;
  return next_window_ < windows.size() ? windows[next_window_++].hwnd : 0;
}

bool FakePlatform::WinEndEnumWindows(HENUM henum) {
  calls.push_back("WinEndEnumWindows");
  const bool ok = enumerating && henum == kHenum;
  // Cleared even for a wrong handle, so a second end without a new begin returns false.
  enumerating = false;
  return ok;
}

bool FakePlatform::WinQueryWindowProcess(HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) {
  calls.push_back("WinQueryWindowProcess " + std::to_string(hwnd));
  for (const Window& w : windows) {
    if (w.hwnd == hwnd && w.known) {
      *pid = w.owner;
      if (tid != nullptr) *tid = 0;
      return true;
    }
  }
  return false;
}

bool FakePlatform::WinPostMsg(HWND hwnd, std::uint32_t msg, std::uintptr_t mp1,
                              std::uintptr_t mp2) {
  calls.push_back("WinPostMsg " + std::to_string(hwnd) + " " + std::to_string(msg) + " " +
                  std::to_string(mp1) + " " + std::to_string(mp2));
  // Only a quit request, during the enumeration, counts as asked.
  if (!enumerating || msg != faxreaper::WM_QUIT || mp1 != 0 || mp2 != 0) return false;
  posted.push_back(hwnd);
  return true;
}

bool FakePlatform::process_owner(std::uint32_t pid, std::uint32_t* uid) {
  calls.push_back("process_owner " + std::to_string(pid));
  const auto it = owners.find(pid);
  *uid = it == owners.end() ? kUser : it->second;
  // A process missing from `owners` belongs to `kUser`; for `kUnknown` the result is false, though
  // `*uid` has been written.
  return *uid != kUnknown;
}

std::uint32_t FakePlatform::user_id() {
  calls.push_back("user_id");
  return kUser;
}

std::uint32_t FakePlatform::DosKillProcess(std::uint32_t action, std::uint32_t pid,
                                           faxreaper::ListingTime listed) {
  calls.push_back("DosKillProcess " + std::to_string(action) + " " + std::to_string(pid));
  // Recorded whatever `kill_result` says, and in step with `killed_listed`, so equal indexes
  // describe the same kill.
  killed.push_back(pid);
  killed_listed.push_back(listed.tick);
  return kill_result;
}

}  // namespace testsupport
