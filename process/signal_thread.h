#pragma once
// Signals taken by one thread of their own: a signal landing in the middle of a database call would
// interrupt it (an attach then fails, or the engine crashes), and the client library installs handlers of
// its own. The front ends learn of their stop and close signals this way.

#include <functional>
#include <initializer_list>

namespace salvage {

// Blocks the signals in the calling thread, and so in every thread started from it later, and starts the
// one thread that takes them, calling onSignal (on that thread) with each signal's number. Call before any
// other thread starts. A signal sent while the caller still held it blocked is taken in too.
void TakeSignalsOnOwnThread(std::initializer_list<int> signals, std::function<void(int)> onSignal);

}  // namespace salvage
