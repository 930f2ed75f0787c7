// A process whose main thread has ended while another of its threads runs: the main thread
// starts a thread and ends with pthread_exit, and the process goes on until that thread's sleep
// of the seconds given (default 60) is over, or it is killed. /proc shows its main thread as Z
// meanwhile, and no executable or command line through the process's own directory.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void* sleep_then_exit(void* seconds) {
  ::sleep(*static_cast<unsigned*>(seconds));
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  static unsigned seconds = 60;
  if (argc > 1) seconds = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sleep_then_exit, &seconds) != 0) return 1;
  pthread_exit(nullptr);
}
