// What a host lets an onlooker see as it runs the driver: each call into the
// driver entered and left (its name and level), each timer about to run, each
// spin lock acquired and released, and what the driver tells the protocol -
// status indications, receive indications, send completions. The lab's
// timeline is built from these (lab/timeline.h).
//
// A host has at most one observer (Host::SetObserver); it is called
// synchronously from the host's own code, on the virtual clock, and must not
// call back into the driver. Every method has an empty default, so an
// observer implements only what it needs. `adapter` is the host's number of
// the adapter being served, -1 when the driver runs for none (DriverEntry).
#ifndef MIREL_PLATFORM_HOST_OBSERVER_H
#define MIREL_PLATFORM_HOST_OBSERVER_H

#include "platform/host/protocol.h"
#include "platform/ndis.h"

namespace host {

class Observer {
  public:
    virtual ~Observer() = default;

    // A call into the driver begins and ends. `what` is the host's name for
    // it ("MiniportInitialize", "MiniportISR", "MiniportHandleInterrupt",
    // "a timer function", ...), `irql` the level the driver runs it at.
    // Calls nest: a stall may run the ISR inside another call, a receive
    // indication may lead to MiniportTransferData and MiniportSendPackets.
    virtual void DriverEntered(int /*adapter*/, const char* /*what*/, KIRQL /*irql*/) {}
    virtual void DriverLeft(int /*adapter*/, const char* /*what*/, KIRQL /*irql*/) {}
    // A timer function is about to be called (its DriverEntered follows).
    virtual void TimerFiring(int /*adapter*/, PNDIS_MINIPORT_TIMER /*timer*/, PNDIS_TIMER_FUNCTION /*function*/) {}
    // NdisAcquireSpinLock took the lock; NdisReleaseSpinLock let it go.
    virtual void SpinLockAcquired(int /*adapter*/, PNDIS_SPIN_LOCK /*lock*/) {}
    virtual void SpinLockReleased(int /*adapter*/, PNDIS_SPIN_LOCK /*lock*/) {}
    // NdisMIndicateStatus, as recorded (before the protocol's handler runs).
    virtual void StatusIndicated(int /*adapter*/, NDIS_STATUS /*status*/) {}
    // NdisMEthIndicateReceive, as recorded (before the protocol's handler,
    // and so before any MiniportTransferData it makes).
    virtual void ReceiveIndicated(int /*adapter*/, const Indication& /*indication*/) {}
    // NdisMSendComplete of a packet the host sent, once its checks passed.
    virtual void SendCompleted(int /*adapter*/, PacketId /*packet*/, NDIS_STATUS /*status*/) {}
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_OBSERVER_H
