// Configuration handles: NdisOpenConfiguration inside MiniportInitialize,
// keyword and network address reads served from the adapter's registry, and
// the string conversion the driver uses on what it read.
#include <algorithm>
#include <cstring>

#include "platform/host/host_records.h"

namespace host {

namespace {

// The status returned when the destination is too small for the whole string.
constexpr NDIS_STATUS kStatusBufferOverflow = 0x80000005u;

std::string KeywordText(PNDIS_STRING keyword) {
    std::string s;
    if (keyword == nullptr || keyword->Buffer == nullptr) return s;
    // Keeps only the low byte of each UTF-16 unit; Length is in bytes, hence the halving. A null
    // keyword or buffer yields an empty name, which is then looked up like any other.
    for (USHORT i = 0; i < keyword->Length / 2; ++i) s.push_back(static_cast<char>(keyword->Buffer[i] & 0xFF));
    return s;
}

}  // namespace

void Host::ApiOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, NDIS_HANDLE context) {
    Log("NdisOpenConfiguration");
    Block* block = nullptr;
    // The context must be the address of some adapter's config_context, as passed to
    // MiniportInitialize.
    for (auto& b : blocks_) {
        if (static_cast<void*>(&b->config_context) == context) block = b.get();
    }
    if (block == nullptr) {
        Violate(Rule::kBadCall, "NdisOpenConfiguration with a context that is not a WrapperConfigurationContext");
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    // A call outside initialization is reported but still served.
    if (block->state != Block::State::kInitializing) {
        Violate(Rule::kBadCall, "NdisOpenConfiguration outside MiniportInitialize");
    }
    // The adapter's own configured failure comes before the call-fault counter, so such calls are
    // not counted.
    if (block->setup.open_configuration_fails) {
        *status = *block->setup.open_configuration_fails;
        return;
    }
    if (auto s = call_faults_.OnCall("NdisOpenConfiguration")) {
        *status = *s;
        return;
    }
    // The Config is owned by its adapter's block, and the handle is its address, which is what
    // ConfigFromHandle and ApiCloseConfiguration match on.
    auto config = std::make_unique<Config>();
    config->block = block;
    *handle = config.get();
    block->configs.push_back(std::move(config));
    *status = NDIS_STATUS_SUCCESS;
}

Host::Config* Host::ConfigFromHandle(NDIS_HANDLE handle, const char* call) {
    for (auto& b : blocks_) {
        for (auto& c : b->configs) {
            if (c.get() == handle) return c.get();
        }
    }
    Violate(Rule::kBadCall, std::string(call) + " with a handle that is not an open configuration handle");
    return nullptr;
}

void Host::ApiReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE handle,
                                PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
    Log("NdisReadConfiguration");
    Config* config = ConfigFromHandle(handle, "NdisReadConfiguration");
    if (config == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    // The keyword is recorded before any failure, so a test sees failed reads too.
    config->block->config_reads.push_back(KeywordText(keyword));
    if (auto s = call_faults_.OnCall("NdisReadConfiguration")) {
        *status = *s;
        *value = nullptr;
        return;
    }
    Registry::Read r = config->block->setup.registry.Get(KeywordText(keyword), type);
    if (r.status != NDIS_STATUS_SUCCESS) {
        *status = r.status;
        *value = nullptr;
        return;
    }
    NDIS_CONFIGURATION_PARAMETER p{};
    p.ParameterType = type;
    if (type == NdisParameterString) {
        std::u16string storage;
        USHORT length;
        if (r.ansi_form) {
            // 8-bit text with its terminating NUL, counted in the length.
            std::string bytes = r.ansi;
            bytes.push_back('\0');
            storage.assign((bytes.size() + 1) / 2 + 1, u'\0');
            std::memcpy(storage.data(), bytes.data(), bytes.size());
            length = static_cast<USHORT>(bytes.size());
        } else {
            storage = r.text;
            // For UTF-16 text, Length counts the characters without the NUL and MaximumLength
            // counts them with it: "ab" gives Length 4 and MaximumLength 6.
            length = static_cast<USHORT>(storage.size() * 2);
            storage.push_back(u'\0');
        }
        config->strings.push_back(std::move(storage));
        p.ParameterData.StringData.Length = length;
        p.ParameterData.StringData.MaximumLength = static_cast<USHORT>(config->strings.back().size() * 2);
        p.ParameterData.StringData.Buffer = config->strings.back().data();
    } else {
        p.ParameterData.IntegerData = r.integer;
    }
    config->parameters.push_back(p);
    *value = &config->parameters.back();
    *status = NDIS_STATUS_SUCCESS;
}

void Host::ApiReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle) {
    Log("NdisReadNetworkAddress");
    Config* config = ConfigFromHandle(handle, "NdisReadNetworkAddress");
    if (config == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    config->block->config_reads.push_back("(network address)");
    if (auto s = call_faults_.OnCall("NdisReadNetworkAddress")) {
        *status = *s;
        return;
    }
    auto addr = config->block->setup.registry.NetworkAddress();
    if (!addr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    // The address is copied into the Config, so the pointer handed to the driver belongs to the
    // handle rather than to the registry.
    config->network_address = *addr;
    *address = config->network_address.data();
    *length = static_cast<UINT>(config->network_address.size());
    *status = NDIS_STATUS_SUCCESS;
}

void Host::ApiCloseConfiguration(NDIS_HANDLE handle) {
    Log("NdisCloseConfiguration");
    for (auto& b : blocks_) {
        for (auto it = b->configs.begin(); it != b->configs.end(); ++it) {
            if (it->get() == handle) {
                // Only the first matching handle is removed, and a second close of the same handle
                // is reported as a bad call.
                b->configs.erase(it);  // parameters handed out die with the handle
                return;
            }
        }
    }
    Violate(Rule::kBadCall, "NdisCloseConfiguration of a handle that is not open");
}

NDIS_STATUS Host::ApiUnicodeToAnsi(PANSI_STRING dst, PUNICODE_STRING src) {
    Log("NdisUnicodeStringToAnsiString");
    // A missing buffer is rejected before fault counting, so it never consumes a planted failure.
    if (dst == nullptr || src == nullptr || dst->Buffer == nullptr) {
        Violate(Rule::kBadCall, "NdisUnicodeStringToAnsiString without a destination buffer");
        return NDIS_STATUS_FAILURE;
    }
    if (auto s = call_faults_.OnCall("NdisUnicodeStringToAnsiString")) return *s;
    std::size_t chars = src->Buffer == nullptr ? 0 : src->Length / 2;
    if (dst->MaximumLength == 0) return kStatusBufferOverflow;
    // One byte is reserved for the NUL. For example, "abcde" (Length 10) into MaximumLength 4
    // gives n = 3, "abc" plus NUL, Length 3, and the overflow status since 3 < 5.
    std::size_t n = std::min<std::size_t>(chars, dst->MaximumLength - 1u);
    for (std::size_t i = 0; i < n; ++i) dst->Buffer[i] = static_cast<CHAR>(src->Buffer[i] & 0xFF);
    dst->Buffer[n] = '\0';
    dst->Length = static_cast<USHORT>(n);
    return n < chars ? kStatusBufferOverflow : NDIS_STATUS_SUCCESS;
}

const std::vector<std::string>& Host::ConfigurationReads(int adapter) const { return B(adapter).config_reads; }

// Counts handles still open, so a test can see which ones MiniportInitialize left unclosed.
int Host::OpenConfigurationHandles(int adapter) const { return static_cast<int>(B(adapter).configs.size()); }

}  // namespace host
