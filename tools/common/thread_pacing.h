// Pacing a manual machine clock to the adapter's streaming threads. The threads
// prime transfers in real time against a bus frame they read, so before the
// clock moves a frame it waits (a bounded while) until every unit a running
// thread may take is taken and every transfer counted in flight has reached
// the bus, and a running session's writer thread has taken its work; otherwise
// a slow thread finds its frames passed.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/usb/host_controller.h"

namespace ua::stream {

// Whether a streaming thread of `adapter` (on `port`) may still act with the
// clock held. Reads what the threads and DPCs change under the adapter's own
// locks.
bool StreamingThreadsBusy(CUSBAudioAdapter* adapter, platform::usb::HostController& hc, ULONG port);

// Waits at most 20 ms of host time until they are not (a null adapter: one
// short pause).
void WaitForStreamingThreads(CUSBAudioAdapter* adapter, platform::usb::HostController& hc, ULONG port);

}  // namespace ua::stream
