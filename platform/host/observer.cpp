// The observer's view of where the driver runs: which adapter it serves now.
#include "platform/host/host_records.h"

namespace host {

int Host::ObservedAdapter() const {
    const Block* block = CurrentBlock();
    return block != nullptr ? block->id : -1;
}

}  // namespace host
