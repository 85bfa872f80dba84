/*
 * Blocks the given signals in the caller, then a detached thread waits on that same set and calls
 * onSignal with each one.
 */
#include "process/signal_thread.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace salvage {

void TakeSignalsOnOwnThread(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int number : signals) sigaddset(&set, number);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)] {
    for (;;) {
      int number = 0;
      // A failing sigwait ends the waiting thread.
      if (::sigwait(&set, &number) != 0) return;
      onSignal(number);
    }
  }).detach();
}

}  // namespace salvage
