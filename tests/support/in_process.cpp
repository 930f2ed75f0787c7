#include "in_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "argv.hpp"
#include "codec.hpp"
#include "driver.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace testsupport {

InProcessResult run_voxmill_in_process(const std::vector<std::string>& args,
                                       const std::function<void()>& before,
                                       const std::function<void()>& after) {
  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  std::vector<std::string> words = {"voxmill"};
  words.insert(words.end(), args.begin(), args.end());
  Argv argv(std::move(words));

  TempDir dir;
  const std::string out_path = dir.file("stdout");
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);

  InProcessResult result;
  // A run that put its output in place keeps the cleanup signals blocked for the rest of the
  // process; the test process goes on, with the mask it had.
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  if (before) before();
  result.status = voxmill::run(argv.argc(), argv.argv());
  if (after) after();
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  const auto bytes = read_file(out_path);
  result.out.assign(bytes.begin(), bytes.end());
  return result;
}

}  // namespace testsupport
