// The host itself, the driver's registration through DriverEntry, and each
// adapter's life: added, initialized, halted, shut down, reset, and driver
// code run on its behalf.
#include <cstdlib>
#include <stdexcept>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

namespace host {

namespace {

// The call log keeps only the newest 100000 entries: once a push makes it longer, Log drops the
// oldest, so the log never holds more than this many calls.
constexpr std::size_t kCallLogLimit = 100000;

}  // namespace

Host::Host(sim::Scheduler& scheduler) : scheduler_(scheduler) {}

// Order matters here: waiting contexts are drained and the processors destroyed before any memory
// is freed, so no context can still be running on a block being released.
Host::~Host() {
    // Contexts still waiting are stopped first, while the host is whole:
    // they refer to it.
    if (mp_ != nullptr) mp_->StopAndDrain("the host goes away");
    mp_.reset();
    // Memory a driver never freed is reclaimed, as the system does when the
    // driver goes away; the leak itself was reported at Halt.
    for (auto& [p, m] : memory_) std::free(p);
    // Deferred blocks are freed without the fill pattern MpReleaseDeferred writes first, since
    // nothing can be inside a handler any more.
    for (const DeferredFree& f : deferred_frees_) std::free(f.block);
}

void Host::Log(const char* call) {
    call_log_.emplace_back(call);
    if (call_log_.size() > kCallLogLimit) call_log_.pop_front();
}

// Adapter numbers are indices into blocks_, because AddAdapter sets id to the vector's size before
// the push. A negative or too-large number throws instead of reading past the vector.
Host::Block& Host::B(int adapter) {
    if (adapter < 0 || static_cast<std::size_t>(adapter) >= blocks_.size()) {
        throw std::out_of_range("no adapter " + std::to_string(adapter));
    }
    return *blocks_[static_cast<std::size_t>(adapter)];
}

const Host::Block& Host::B(int adapter) const {
    if (adapter < 0 || static_cast<std::size_t>(adapter) >= blocks_.size()) {
        throw std::out_of_range("no adapter " + std::to_string(adapter));
    }
    return *blocks_[static_cast<std::size_t>(adapter)];
}

// An adapter handle is the Block's own address, the same pointer Handle returns and Initialize
// passes to the driver, so the lookup is a plain scan comparing addresses. On no match it reports
// the bad call and returns nullptr, which every caller must check.
Host::Block* Host::BlockFromHandle(NDIS_HANDLE handle, const char* call) {
    for (auto& b : blocks_) {
        if (static_cast<void*>(b.get()) == handle) return b.get();
    }
    Violate(Rule::kBadCall, std::string(call) + " with " + Ptr(handle) + ", which is not a miniport adapter handle");
    return nullptr;
}

// --- the driver ------------------------------------------------------------------------

NTSTATUS Host::LoadDriver(DriverEntryFunction entry) {
    static const char16_t kPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mirelnd";
    UNICODE_STRING path;
    // Both lengths are in bytes: sizeof(kPath) counts the terminating NUL, so Length leaves it out
    // and MaximumLength keeps it.
    path.Length = static_cast<USHORT>(sizeof(kPath) - sizeof(char16_t));
    path.MaximumLength = static_cast<USHORT>(sizeof(kPath));
    path.Buffer = const_cast<PWSTR>(kPath);
    NTSTATUS status = 0;
    // No adapter exists yet when DriverEntry runs, so the driver call is made without a block.
    CallDriver(nullptr, "DriverEntry", PASSIVE_LEVEL,
               [&] { status = entry(reinterpret_cast<PDRIVER_OBJECT>(driver_object_), &path); });
    return status;
}

void Host::ApiInitializeWrapper(PNDIS_HANDLE handle, PVOID s1, PVOID s2, PVOID s3) {
    Log("NdisInitializeWrapper");
    // Every call's arguments are recorded, including ones that break the rule checked next.
    wrapper_calls_.push_back(WrapperCall{s1, s2, s3});
    if (s1 != static_cast<PVOID>(driver_object_)) {
        Violate(Rule::kBadCall, "NdisInitializeWrapper without the driver object given to DriverEntry");
    }
    // The wrapper is marked initialized, and the token handed back, even after a violation, so
    // registration can still proceed afterwards.
    wrapper_initialized_ = true;
    *handle = &wrapper_token_;
}

NDIS_STATUS Host::ApiRegisterMiniport(NDIS_HANDLE wrapper, PNDIS_MINIPORT_CHARACTERISTICS chars, UINT length) {
    Log("NdisMRegisterMiniport");
    // The only valid wrapper handle is the address of wrapper_token_, and only after
    // NdisInitializeWrapper has run.
    if (wrapper != &wrapper_token_ || !wrapper_initialized_) {
        Violate(Rule::kBadCall, "NdisMRegisterMiniport with a handle NdisInitializeWrapper did not give");
        return NDIS_STATUS_FAILURE;
    }
    // A one-shot failure is used once and then cleared. Because it returns before the call-fault
    // counter, such a call is not counted in CallFaults.
    if (fail_registration_) {
        NDIS_STATUS s = *fail_registration_;
        fail_registration_.reset();
        return s;
    }
    if (auto s = call_faults_.OnCall("NdisMRegisterMiniport")) return *s;
    // Only version 4.0 is accepted, and the version is checked before the structure length.
    if (chars->MajorNdisVersion != 4 || chars->MinorNdisVersion != 0) return NDIS_STATUS_BAD_VERSION;
    if (length != sizeof(NDIS_MINIPORT_CHARACTERISTICS)) return NDIS_STATUS_BAD_CHARACTERISTICS;
    // Every handler named here is required, except that either send handler is enough on its own.
    if (chars->InitializeHandler == nullptr || chars->HaltHandler == nullptr ||
        chars->QueryInformationHandler == nullptr || chars->SetInformationHandler == nullptr ||
        chars->ResetHandler == nullptr || (chars->SendHandler == nullptr && chars->SendPacketsHandler == nullptr)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    characteristics_ = *chars;
    characteristics_length_ = length;
    registered_ = true;
    return NDIS_STATUS_SUCCESS;
}

// --- adapters -------------------------------------------------------------------------

int Host::AddAdapter(AdapterSetup setup) {
    // Blocks are held through unique_ptr, so a Block's address, which is the adapter handle, stays
    // fixed as blocks_ grows.
    auto b = std::make_unique<Block>();
    b->id = static_cast<int>(blocks_.size());
    b->setup = std::move(setup);
    blocks_.push_back(std::move(b));
    return blocks_.back()->id;
}

AdapterSetup& Host::Setup(int adapter) { return B(adapter).setup; }

bool Host::Running(int adapter) const {
    // The const_cast only lets a const query take the host's guard before it reads the state.
    HostGuard guard(const_cast<Host&>(*this));
    return B(adapter).state == Block::State::kRunning;
}

NDIS_HANDLE Host::Context(int adapter) const { return B(adapter).attributes.context; }

NDIS_HANDLE Host::Handle(int adapter) { return &B(adapter); }

// In a multi-processor mode, a call from the test's thread re-enters itself on a processor of its
// own and returns once done. That is why the by-reference captures stay valid.
void Host::CallAsDriver(int adapter, const std::function<void()>& body, KIRQL irql) {
    if (OffProcessor()) {
        RunOnProcessor(ContextKind::kDriver, "a driver routine", &B(adapter), [&] { CallAsDriver(adapter, body, irql); });
        return;
    }
    HostGuard guard(*this);
    CallDriver(&B(adapter), "a driver routine", irql, body);
}

void Host::CallAsInitialize(int adapter, const std::function<void(NDIS_HANDLE, NDIS_HANDLE)>& body) {
    if (OffProcessor()) {
        RunOnProcessor(ContextKind::kInitialize, "a driver routine in MiniportInitialize", &B(adapter),
                       [&] { CallAsInitialize(adapter, body); });
        return;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    // The state is forced to kInitializing only for the duration of the body, so calls allowed
    // only inside MiniportInitialize (such as NdisOpenConfiguration) are accepted. The previous
    // state is then restored.
    Block::State saved = b.state;
    b.state = Block::State::kInitializing;
    CallDriver(&b, "a driver routine in MiniportInitialize", PASSIVE_LEVEL, [&] { body(&b, &b.config_context); });
    b.state = saved;
}

UINT Host::SelectedMedium(int adapter) const { return B(adapter).selected_medium; }

NDIS_STATUS Host::Initialize(int adapter) {
    if (OffProcessor()) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        RunOnProcessor(ContextKind::kInitialize, "MiniportInitialize", &B(adapter), [&] { status = Initialize(adapter); });
        return status;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    if (!registered_) throw std::logic_error("Initialize before the driver registered");
    if (b.state == Block::State::kRunning || b.state == Block::State::kInitializing) {
        throw std::logic_error("adapter " + std::to_string(adapter) + " is already initialized");
    }
    b.state = Block::State::kInitializing;
    // Attributes are cleared so that an NdisMSetAttributesEx from an earlier life of the adapter
    // cannot satisfy the check after a successful initialize.
    b.attributes = Attributes{};
    b.selected_medium = 0xFFFFFFFFu;
    std::vector<NDIS_MEDIUM> media = b.setup.media;
    NDIS_STATUS open_error = kSentinel;
    // Preset out of range: a driver that succeeds without writing the index fails the check below.
    // For example, with two media, 4294967295 >= 2 and the violation is reported.
    UINT selected = 0xFFFFFFFFu;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    CallDriver(&b, "MiniportInitialize", PASSIVE_LEVEL, [&] {
        status = characteristics_.InitializeHandler(&open_error, &selected, media.empty() ? nullptr : media.data(),
                                                    static_cast<UINT>(media.size()), &b, &b.config_context);
    });
    if (status == NDIS_STATUS_SUCCESS) {
        b.selected_medium = selected;
        if (!b.attributes.set) {
            Violate(Rule::kBadCall, "MiniportInitialize succeeded without NdisMSetAttributesEx");
        }
        // Violations are reported but do not stop the adapter: the state still becomes kRunning.
        if (selected >= media.size()) {
            Violate(Rule::kBadCall, "MiniportInitialize succeeded with selected medium index " + std::to_string(selected));
        }
        b.state = Block::State::kRunning;
        // Pairs with the acquires on init_sync in later handlers, so a race detector orders them
        // after initialization.
        tsan::Release(&b.mp.init_sync);  // every handler comes after initialization
    } else {
        b.state = Block::State::kFailed;
        // A failed initialize gets the same checks as Halt: timer callbacks still queued or
        // running are reported, and leftover resources are verified.
        if (mp_ != nullptr) MpAfterRelease(b, "a failed MiniportInitialize");
        VerifyReleased(b, "a failed MiniportInitialize");
    }
    return status;
}

void Host::Halt(int adapter) {
    if (OffProcessor()) {
        RunOnProcessor(ContextKind::kHalt, "MiniportHalt", &B(adapter), [&] { Halt(adapter); });
        return;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    if (b.state != Block::State::kRunning) throw std::logic_error("Halt of an adapter that is not running");
    // Only the multi-processor modes wait here. The adapter stays in kHalting until every send and
    // the pending request have returned, and Halt then acquires their sync points.
    if (mp_ != nullptr) {
        // NDIS hands the adapter no new send or request, and calls Halt once
        // those in progress have returned. Timers and the DPC may still be
        // in flight.
        b.state = Block::State::kHalting;
        Block* block = &b;
        mp_->WaitUntil([block] { return block->mp.sends == 0 && block->mp.request == nullptr; },
                       "the adapter's sends and request to return");
        tsan::Acquire(&b.mp.send_sync);
        tsan::Acquire(&b.mp.request_sync);
    }
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportHalt", PASSIVE_LEVEL, [&] { characteristics_.HaltHandler(ctx); });
    // The timer-callback check runs before the state becomes kHalted and before leftover resources
    // are verified.
    if (mp_ != nullptr) MpAfterRelease(b, "MiniportHalt");
    b.state = Block::State::kHalted;
    VerifyReleased(b, "MiniportHalt");
}

void Host::Shutdown(int adapter) {
    if (OffProcessor()) {
        RunOnProcessor(ContextKind::kShutdown, "the shutdown handler", &B(adapter), [&] { Shutdown(adapter); });
        return;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    // An adapter without a registered shutdown handler is quietly skipped, not reported.
    if (!b.shutdown_registered || b.shutdown_handler == nullptr) return;
    ADAPTER_SHUTDOWN_HANDLER fn = b.shutdown_handler;
    PVOID ctx = b.shutdown_context;
    CallDriver(&b, "the shutdown handler", PASSIVE_LEVEL, [&] { fn(ctx); });
}

NDIS_STATUS Host::Reset(int adapter, BOOLEAN* addressing_reset) {
    if (OffProcessor()) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        RunOnProcessor(ContextKind::kRequest, "MiniportReset", &B(adapter),
                       [&] { status = Reset(adapter, addressing_reset); });
        return status;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    if (b.state != Block::State::kRunning) throw std::logic_error("Reset of an adapter that is not running");
    // A caller that passes no flag still gives the driver a writable byte, filled with a fixed
    // pattern, and whatever the driver writes to it is then dropped.
    BOOLEAN addressing = addressing_reset != nullptr ? *addressing_reset : BOOLEAN{0xCC};
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE ctx = b.attributes.context;
    // NDIS runs MiniportReset at DISPATCH_LEVEL, unlike the other lifecycle handlers here, which
    // run at PASSIVE_LEVEL.
    CallDriver(&b, "MiniportReset", DISPATCH_LEVEL, [&] { status = characteristics_.ResetHandler(&addressing, ctx); });
    if (addressing_reset != nullptr) *addressing_reset = addressing;
    return status;
}

}  // namespace host
