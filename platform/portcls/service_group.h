// How the machine's service groups (PcNewServiceGroup) deliver a request for
// service to their members.
#pragma once

namespace platform {

enum class ServiceDelivery {
    // RequestService calls the members at once on the caller's thread, raised to
    // DISPATCH_LEVEL: a port's service routine runs inside the stream's Notify.
    Inline,
    // RequestService queues the group's DPC; requests made while it is queued
    // collapse into one service.
    Dpc,
};

// Applies to groups created from now on, for the life of the machine (Inline at boot).
void setServiceGroupDelivery(ServiceDelivery delivery);
ServiceDelivery serviceGroupDelivery();

}  // namespace platform
